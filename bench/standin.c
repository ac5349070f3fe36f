/* Stand-in for every tool in the scale part (bench/scale-host binds it over
 * each of them). It reads its standard input to the end, as chpasswd does,
 * and answers what valtoadm parses:
 *
 *   systemctl show ...  a loaded, active, reloadable and enabled unit
 *   repquota ...        the file that $SCALE_REPQUOTA names, as it is
 *   anything else       nothing
 *
 * then exits 0. It uses libc alone, so that its own start costs the same
 * however many accounts the host has: what grows in a request is then
 * valtoadm's, or the report a tool hands it. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void copy_fd(int from, int to) {
  char buf[65536];
  ssize_t n;
  while ((n = read(from, buf, sizeof buf)) > 0)
    for (ssize_t done = 0; done < n;) {
      ssize_t w = to < 0 ? n - done : write(to, buf + done, (size_t)(n - done));
      if (w <= 0) return;
      done += w;
    }
}

static void say(const char *text) { (void)!write(1, text, strlen(text)); }

int main(int argc, char **argv) {
  copy_fd(0, -1);
  const char *tool = base_name(argv[0]);
  if (strcmp(tool, "systemctl") == 0 && argc > 1 && strcmp(argv[1], "show") == 0) {
    say("LoadState=loaded\nActiveState=active\nCanReload=yes\nUnitFileState=enabled\n");
  } else if (strcmp(tool, "repquota") == 0) {
    const char *report = getenv("SCALE_REPQUOTA");
    int fd = report ? open(report, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) copy_fd(fd, 1);
  }
  return 0;
}
