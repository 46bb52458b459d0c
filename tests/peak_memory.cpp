// peak_memory <report> <program> [<argument>...]: runs the program, writes
// its peak resident set in KiB to <report>, and ends as the program ended.
// A test cannot measure a program that it starts itself: exec carries the
// peak of the process that forked over to the new program, and the test
// process is large. This launcher is small.
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fputs("usage: peak_memory <report> <program> [<argument>...]\n", stderr);
        return 125;
    }
    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A launcher killed for running too long takes the program along.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher)
            _exit(125);
        execv(argv[2], argv + 2);
        perror(argv[2]);
        _exit(125);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
        perror("peak_memory");
        return 125;
    }
    FILE *report = fopen(argv[1], "w");
    if (report == nullptr || fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || fclose(report) != 0) {
        perror(argv[1]);
        return 125;
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WEXITSTATUS(status);
}
