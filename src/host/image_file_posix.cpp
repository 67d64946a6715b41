#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/files.hpp"
#include "host/image_file.hpp"

namespace host {

std::shared_ptr<ImageBytes> ImageBytes::open(const std::string& path, bool allow_device) {
    // Without O_NONBLOCK, a named pipe would wait for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        note_refused_open(errno);
        return nullptr;
    }
    auto bytes = std::make_shared<ImageBytes>(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (S_ISREG(st.st_mode)) {
        bytes->size_ = static_cast<std::uint64_t>(st.st_size);
    } else if (allow_device && S_ISBLK(st.st_mode)) {
        // A drive without a disc has no end.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end <= 0) return nullptr;
        bytes->size_ = static_cast<std::uint64_t>(end);
    } else {
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return bytes;
}

ImageBytes::~ImageBytes() {
    ::close(fd_);
}

bool is_disc_image(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

}  // namespace host
