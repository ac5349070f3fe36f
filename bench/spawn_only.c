/* The least any runner of a tool can do: start it and wait for it. No root
 * check, no pipes, no report. Its row shows how much of valtoadm's cost per
 * request is the machine's price for one more program start. */
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main(void) {
    char *argv[] = {"/usr/bin/systemctl", "reload", "nginx", 0};
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], 0, 0, argv, environ) != 0) return 1;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return 0;
}
