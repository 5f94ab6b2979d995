/* Peak resident memory of a program, run RUNS times, one line per run: "KB EXIT".
 *
 *   peak_rss RUNS STDIN_FILE REMOVE_FILE|- PROGRAM ARGS...
 *
 * The kernel counts into a child's peak the memory of the process image it replaced at exec, so
 * a child started straight from the harness would report the harness's size. This program is
 * small and static: the children it forks report their own peak above its floor, which the empty
 * program shows. REMOVE_FILE (unless "-") is removed before each run. Standard output of each
 * run goes to /dev/null; the environment is passed on as it is. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 5) {
        fputs("usage: peak_rss RUNS STDIN_FILE REMOVE_FILE|- PROGRAM ARGS...\n", stderr);
        return 64;
    }
    const int runs = atoi(argv[1]);
    for (int i = 0; i < runs; ++i) {
        if (argv[3][0] != '-' || argv[3][1] != '\0') unlink(argv[3]);
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            const int in = open(argv[2], O_RDONLY);
            const int out = open("/dev/null", O_WRONLY);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
            close(in);
            close(out);
            execv(argv[4], argv + 4);
            _exit(127);
        }
        int status = 0;
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid) return 1;
        printf("%ld %d\n", ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return 0;
}
