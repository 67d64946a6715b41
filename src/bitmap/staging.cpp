#include "bitmap/staging.hpp"

#include <algorithm>
#include <cstring>

#include "messages/messages.hpp"

namespace vmx {

void StagingFile::begin() {
    if (file_ == nullptr) {
        file_ = host::PendingFile::create(directory_, "convtemp", ".tmp", 0600);
        // The name tried has a random part; the directory is what the user can act on.
        if (file_ == nullptr) {
            throw ConversionFailure{Fault::kCannotWrite, 0,
                                    directory_.empty() ? std::string(".") : directory_};
        }
        length_ = 0;
    } else {
        // Overwritten in place and cut to size by finish(): rewriting the pages the file
        // already has costs much less than freeing them and allocating them again.
        file_->rewind();
    }
    written_ = 0;
}

void StagingFile::write(const std::uint8_t* data, std::size_t n) {
    file_->write(data, n);
    written_ += n;
}

void StagingFile::finish() {
    bool ok = file_->flush();
    if (ok && length_ > written_) ok = file_->truncate(written_);
    length_ = std::max(length_, written_);
    if (ok) length_ = written_;
    if (!ok) throw ConversionFailure{Fault::kCannotWrite, 0, file_->path()};
}

host::Source& StagingFile::rows() {
    return *file_;
}

void StagingFile::remove() {
    if (file_ != nullptr) file_->discard();
    file_.reset();
}

std::int64_t MemoryStaging::View::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    if (offset >= bytes_.size()) return 0;
    std::size_t count = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, count);
    return static_cast<std::int64_t>(count);
}

}  // namespace vmx
