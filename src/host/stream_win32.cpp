/*
 * Reads and writes descriptors through the Windows handles beneath them, and opens disk files as
 * sources. Positioned transfers give their offset with each call, while write_fd_fully goes on
 * from the handle's file pointer. On a synchronous handle a positioned transfer moves that pointer
 * too, so mixing the two kinds on one descriptor changes where the next plain write lands.
 * open_file_source gets its descriptor and size from open_disk_file and gives both to file_source,
 * whose source then closes the descriptor.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "host/files.hpp"
#include "host/stream.hpp"
#include "host/unicode_win32.hpp"

namespace host {

namespace {

// Positioned reads and writes: the offset travels in the OVERLAPPED block.
OVERLAPPED at_offset(std::uint64_t pos) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    // The offset is split into halves: 0x180000000 gives Offset 0x80000000 and OffsetHigh 1.
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    return at;
}

}  // namespace

std::int64_t read_fd_at(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return -1;
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED at = at_offset(offset + done);
        // A DWORD cannot hold every size_t, so one call takes at most 1 GiB; 2.5 GiB go in three
        // calls.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, dst + done, want, &got, &at)) {
            // A read at an offset past the end fails with this code instead of returning 0 bytes;
            // it counts as the end, not as an error.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

std::size_t write_fd_fully(int fd, const std::uint8_t* data, std::size_t n) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return 0;
    std::size_t done = 0;
    while (done < n) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        DWORD put = 0;
        // A successful write of 0 bytes ends the loop too, which would otherwise repeat without
        // progress.
        if (!WriteFile(h, data + done, want, &put, nullptr) || put == 0) break;
        done += put;
    }
    return done;
}

std::size_t write_fd_fully_at(int fd, std::uint64_t offset, const std::uint8_t* data,
                              std::size_t n) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return 0;
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED at = at_offset(offset + done);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(h, data + done, want, &put, &at) || put == 0) break;
        done += put;
    }
    return done;
}

std::size_t write_fd_gathered_at(int fd, std::uint64_t offset, std::span<const BytePiece> pieces) {
    // Windows gathers only whole pages of unbuffered files: a write each.
    std::size_t done = 0;
    for (const BytePiece& piece : pieces) {
        const std::size_t put = write_fd_fully_at(fd, offset + done, piece.data, piece.size);
        done += put;
        // Going on after a short piece would leave a gap; stopping keeps the count one unbroken
        // run from offset.
        if (put != piece.size) break;
    }
    return done;
}

void close_fd(int fd) {
    _close(fd);
}

// On success the caller owns the descriptor; on failure the result is -1 and size stays as it was.
int open_disk_file(const std::string& path, std::uint64_t& size) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; pipes and devices (CON,
    // NUL) are no disk files.
    HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        note_refused_open(static_cast<int>(GetLastError()));
        return -1;
    }
    LARGE_INTEGER bytes{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
        CloseHandle(h);
        return -1;
    }
    // From here the descriptor owns the handle and _close releases both, so CloseHandle is right
    // only where this call fails.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return -1;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return fd;
}

std::unique_ptr<Source> open_file_source(const std::string& path) {
    std::uint64_t size = 0;
    const int fd = open_disk_file(path, size);
    if (fd < 0) return nullptr;
    return file_source(fd, size);
}

}  // namespace host
