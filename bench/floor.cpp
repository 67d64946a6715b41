// The tight I/O floor of one conversion: what any converter must at least do.
//
//   vmx_bench_floor ARCHIVE BYTES OUT_DIR SIZES_FILE
//
// Reads the first BYTES of ARCHIVE once in 1 MiB reads, then creates in OUT_DIR one file per line
// of SIZES_FILE ("NAME SIZE") with a single write of its size. Only the C library and the system
// calls are used, so that the process starts as fast as a process can.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 1 << 20;

bool write_fully(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: vmx_bench_floor ARCHIVE BYTES OUT_DIR SIZES_FILE\n", stderr);
        return 2;
    }
    const unsigned long long want = std::strtoull(argv[2], nullptr, 10);
    const std::string out_dir = argv[3];

    std::FILE* list = std::fopen(argv[4], "r");
    if (list == nullptr) {
        std::perror(argv[4]);
        return 2;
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

    std::vector<char> buffer(largest > kReadSize ? largest : kReadSize);
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(argv[1]);
        return 2;
    }
    unsigned long long done = 0;
    while (done < want) {
        const unsigned long long left = want - done;
        const ssize_t got = ::read(in, buffer.data(), left < kReadSize ? left : kReadSize);
        if (got <= 0) break;
        done += static_cast<unsigned long long>(got);
    }
    ::close(in);

    // The output bytes are of no interest here, only what creating and filling the files costs.
    std::memset(buffer.data(), 0, buffer.size());
    for (const auto& [path, bytes] : files) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !write_fully(fd, buffer.data(), bytes) || ::close(fd) != 0) {
            std::perror(path.c_str());
            return 2;
        }
    }
    return 0;
}
