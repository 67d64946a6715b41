#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/unicode_win32.hpp"

namespace host {

// A drive is a directory prefix here (Q: or Q:\), so only disk files are images.
std::shared_ptr<ImageBytes> ImageBytes::open(const std::string& path, bool) {
    std::uint64_t size = 0;
    const int fd = open_disk_file(path, size);
    if (fd < 0) return nullptr;
    return std::make_shared<ImageBytes>(fd, size);
}

ImageBytes::~ImageBytes() {
    _close(fd_);
}

bool is_disc_image(const std::string& path) {
    return is_regular_file(path);
}

}  // namespace host
