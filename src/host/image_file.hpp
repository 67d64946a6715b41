// The file or drive that holds a disc image, opened for reading its bytes. One form per host:
// image_file_posix.cpp, image_file_win32.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/stream.hpp"

namespace host {

// True when path (after symbolic links) is a regular file or a block device, which Read_Drive
// then names as a disc image.
bool is_disc_image(const std::string& path);

class ImageBytes {
  public:
    // A regular file, or with allow_device a block device (a CD drive, a loop device, also
    // through a symbolic link); nullptr when path is neither or cannot be opened.
    static std::shared_ptr<ImageBytes> open(const std::string& path, bool allow_device);
    ImageBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~ImageBytes();
    ImageBytes(const ImageBytes&) = delete;
    ImageBytes& operator=(const ImageBytes&) = delete;

    // The size when opened.
    std::uint64_t size() const { return size_; }
    // Up to n bytes at offset: the count read, short only at the end, or -1 after a read error.
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
        return read_fd_at(fd_, offset, dst, n);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace host
