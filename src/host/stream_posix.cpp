/*
 * Reads and writes descriptors with POSIX calls and opens regular files as sources. The transfer
 * loops count the bytes done, go on after a short transfer and repeat a call that a signal
 * interrupted. The positioned functions leave the descriptor's own file offset alone, so they need
 * no seek first. A descriptor opened here passes to the source that file_source makes, which
 * closes it through close_fd.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "host/files.hpp"
#include "host/stream.hpp"

namespace host {

std::int64_t read_fd_at(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            // The bytes already read are not reported: a caller sees either a count or an error,
            // not both.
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
            // The short count is the caller's sign of failure.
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

std::size_t write_fd_gathered_at(int fd, std::uint64_t offset, std::span<const BytePiece> pieces) {
    std::array<iovec, IOV_MAX> vec{};
    std::size_t done = 0;
    std::size_t next = 0;  // the first piece not yet in vec
    std::size_t into = 0;  // bytes of that piece already written
    while (next < pieces.size()) {
        std::size_t used = 0;
        std::size_t want = 0;
        for (std::size_t i = next; i < pieces.size() && used < vec.size(); ++i) {
            const std::size_t skip = i == next ? into : 0;
            // iovec serves reads as well, hence not const.
            vec[used++] = {const_cast<std::uint8_t*>(pieces[i].data) + skip, pieces[i].size - skip};
            want += pieces[i].size - skip;
        }
        const ssize_t put =
            ::pwritev(fd, vec.data(), static_cast<int>(used), static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Empty pieces alone give want == 0 and a put of 0, which is no failure: the loop below
        // steps past them.
        if (put == 0 && want > 0) break;
        done += static_cast<std::size_t>(put);
        // Past the pieces written whole; a short write resumes inside the piece it cut.
        auto left = static_cast<std::size_t>(put);
        // Pieces of 4, 6 and 5 bytes with put = 7: the first is passed, left is 3, and the next
        // call starts 3 bytes into the second.
        while (next < pieces.size() && pieces[next].size - into <= left) {
            left -= pieces[next].size - into;
            into = 0;
            ++next;
        }
        // Added, not assigned, because several short writes in a row may end inside the same
        // piece.
        into += left;
    }
    return done;
}

void close_fd(int fd) {
    ::close(fd);
}

std::unique_ptr<Source> open_file_source(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        note_refused_open(errno);
        return nullptr;
    }
    struct stat st {};
    // Directories, pipes and devices (an endless /dev/zero) are no archive.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The flag was needed for the open alone, so it is taken off again before the descriptor is
    // handed on.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file_source(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace host
