#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/stream.hpp"

namespace host {

std::int64_t read_fd_at(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::size_t write_fd_fully(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, data + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

std::size_t write_fd_fully_at(int fd, std::uint64_t offset, const std::uint8_t* data,
                              std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

void close_fd(int fd) {
    ::close(fd);
}

std::unique_ptr<Source> open_file_source(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Directories, pipes and devices (an endless /dev/zero) are no archive.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file_source(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace host
