// Runs one command and records its wall time, exit status and peak resident memory; or does the
// tight I/O floor of a conversion itself and records its time.
//
//   vmx_bench_spawn RESULT_FILE PROGRAM [ARG...]
//   vmx_bench_spawn RESULT_FILE --floor ARCHIVE BYTES OUT_DIR SIZES_FILE
//
// RESULT_FILE receives "seconds status maxrss_kb"; status is the exit code, or minus the signal
// number. A child's peak RSS includes what its process held before exec, so a child of a
// large interpreter reports the interpreter's size; forked from this small process instead, the
// figure is the program's own. Only the C library is used here, to keep this process small.
//
// The floor is what any converter must at least do: read the first BYTES of ARCHIVE once in
// 1 MiB reads, then create in OUT_DIR one file per line of SIZES_FILE ("NAME SIZE") with a single
// write of its size. It is timed here, around the system calls alone: no process start, no
// loader, no reading of the list.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 1 << 20;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool write_fully(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The floor's seconds, or a negative value when it failed.
double io_floor(const char* archive, const char* bytes, const std::string& out_dir,
                const char* sizes_file) {
    const unsigned long long want = std::strtoull(bytes, nullptr, 10);
    std::FILE* list = std::fopen(sizes_file, "r");
    if (list == nullptr) {
        std::perror(sizes_file);
        return -1;
    }
    std::vector<std::pair<std::string, std::size_t>> files;
    std::size_t largest = 0;
    char name[4096];
    unsigned long long size = 0;
    while (std::fscanf(list, "%4095s %llu", name, &size) == 2) {
        files.emplace_back(out_dir + "/" + name, static_cast<std::size_t>(size));
        if (size > largest) largest = static_cast<std::size_t>(size);
    }
    std::fclose(list);
    // The output bytes are of no interest here, only what creating and filling the files costs.
    std::vector<char> buffer(largest > kReadSize ? largest : kReadSize);
    std::memset(buffer.data(), 0, buffer.size());

    const double start = now();
    const int in = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(archive);
        return -1;
    }
    unsigned long long done = 0;
    while (done < want) {
        const unsigned long long left = want - done;
        const ssize_t got = ::read(in, buffer.data(), left < kReadSize ? left : kReadSize);
        if (got <= 0) break;
        done += static_cast<unsigned long long>(got);
    }
    ::close(in);
    for (const auto& [path, n] : files) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !write_fully(fd, buffer.data(), n) || ::close(fd) != 0) {
            std::perror(path.c_str());
            return -1;
        }
    }
    return now() - start;
}

bool write_result(const char* path, double seconds, int code, long rss_kb) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::perror(path);
        return false;
    }
    std::fprintf(out, "%.9f %d %ld\n", seconds, code, rss_kb);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(
            "usage: vmx_bench_spawn RESULT_FILE PROGRAM [ARG...]\n"
            "       vmx_bench_spawn RESULT_FILE --floor ARCHIVE BYTES OUT_DIR SIZES_FILE\n",
            stderr);
        return 2;
    }
    if (std::strcmp(argv[2], "--floor") == 0) {
        if (argc != 7) {
            std::fputs("--floor wants ARCHIVE BYTES OUT_DIR SIZES_FILE\n", stderr);
            return 2;
        }
        const double seconds = io_floor(argv[3], argv[4], argv[5], argv[6]);
        if (seconds < 0) return 2;
        return write_result(argv[1], seconds, 0, 0) ? 0 : 2;
    }
    const double start = now();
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
    const double seconds = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // ru_maxrss is in kilobytes on Linux and in bytes on macOS.
#ifdef __APPLE__
    const long rss_kb = usage.ru_maxrss / 1024;
#else
    const long rss_kb = usage.ru_maxrss;
#endif
    return write_result(argv[1], seconds, code, rss_kb) ? 0 : 2;
}
