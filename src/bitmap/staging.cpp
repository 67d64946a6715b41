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
    held_size_ = 0;
    spilled_ = false;
    bottom_up_row_ = 0;
}

void StagingFile::write(const std::uint8_t* data, std::size_t n) {
    if (std::uint8_t* at = room(n)) {
        std::memcpy(at, data, n);
        return;
    }
    written_ += n;
    if (!spilled_) {
        file_->write(held_.get(), held_size_);
        held_size_ = 0;
        spilled_ = true;
    }
    file_->write(data, n);
}

std::uint8_t* StagingFile::room(std::size_t n) {
    if (spilled_ || n > kHeldBytes - held_size_) return nullptr;
    std::uint8_t* at = held_.get() + held_size_;
    held_size_ += n;
    written_ += n;
    return at;
}

std::uint8_t* StagingFile::bottom_up_room(std::size_t row, std::size_t n) {
    if (written_ != 0 || row == 0 || n % row != 0 || n > kHeldBytes) return nullptr;
    held_size_ = n;
    written_ = n;
    bottom_up_row_ = row;
    return held_.get();
}

void StagingFile::finish() {
    // A held picture is read back from memory alone: nothing reads the file's copy of it.
    if (!spilled_) return;
    bool ok = file_->flush();
    if (ok && length_ > written_) ok = file_->truncate(written_);
    length_ = std::max(length_, written_);
    if (ok) length_ = written_;
    if (!ok) throw ConversionFailure{Fault::kCannotWrite, 0, file_->path()};
}

host::Source& StagingFile::rows() {
    if (spilled_) return *file_;
    return held_view_;
}

void StagingFile::remove() {
    if (file_ != nullptr) file_->discard();
    file_.reset();
}

}  // namespace vmx
