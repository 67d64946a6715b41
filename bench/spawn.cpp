// Runs one command and records its wall time, exit status and peak resident memory.
//
//   vmx_bench_spawn RESULT_FILE PROGRAM [ARG...]
//
// RESULT_FILE receives "seconds status maxrss_kb"; status is the exit code, or minus the signal
// number. A child's peak RSS includes what its process held before exec, so a child of a
// large interpreter reports the interpreter's size; forked from this small process instead, the
// figure is the program's own. Only the C library is used here, to keep this process small.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: vmx_bench_spawn RESULT_FILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    // ru_maxrss is in kilobytes on Linux and in bytes on macOS.
#ifdef __APPLE__
    const long rss_kb = usage.ru_maxrss / 1024;
#else
    const long rss_kb = usage.ru_maxrss;
#endif
    std::fprintf(out, "%.9f %d %ld\n", seconds, code, rss_kb);
    return std::fclose(out) == 0 ? 0 : 2;
}
