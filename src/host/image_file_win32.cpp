#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/disc_image.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/unicode_win32.hpp"

namespace host {

// A drive is a directory prefix here (Q: or Q:\), so only disk files are images.
std::shared_ptr<ImageBytes> ImageBytes::open(const std::string& path, bool) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    return std::make_shared<ImageBytes>(fd, static_cast<std::uint64_t>(size.QuadPart));
}

ImageBytes::~ImageBytes() {
    _close(fd_);
}

bool is_disc_image(const std::string& path) {
    return is_regular_file(path);
}

}  // namespace host
