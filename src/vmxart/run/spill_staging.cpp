#include "vmxart/run/spill_staging.hpp"

#include <algorithm>
#include <cstring>

#include "messages/messages.hpp"

namespace vmx::art {

void RowBuffer::reserve(std::size_t n, std::size_t kept, std::size_t at_most) {
    if (n <= capacity_) return;
    // Growing by half again keeps the copies of a picture staged row by row few.
    const std::size_t grown = std::min(at_most, capacity_ + capacity_ / 2);
    const std::size_t capacity = std::max(n, grown);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (kept > 0) std::memcpy(bytes.get(), bytes_.get(), kept);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

RowBuffer RowBuffers::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    // The one handed back last: the likeliest to be in a cache still.
    RowBuffer bytes = std::move(free_.back());
    free_.pop_back();
    return bytes;
}

void RowBuffers::give(RowBuffer bytes) {
    if (bytes.capacity() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(bytes));
}

void SpillStaging::begin() {
    if (buffer_.capacity() == 0 && buffers_ != nullptr) buffer_ = buffers_->get();
    size_ = 0;
    bottom_up_row_ = 0;
    // A buffer the size of the last picture's, when that stayed in memory: no growing by
    // copies on the way.
    buffer_.reserve(last_bytes_, 0, limit_);
    file_.reset();  // a file not taken is removed
    file_bytes_ = 0;
    failed_ = false;
}

void SpillStaging::write(const std::uint8_t* data, std::size_t n) {
    if (failed_ || n == 0) return;
    if (std::uint8_t* at = room(n)) {
        std::memcpy(at, data, n);
        return;
    }
    if (file_ == nullptr) {
        // Never named where the file system can help it: a kill leaves nothing behind.
        file_ = host::PendingFile::create_unnamed(temp_dir_, "vmxart-", ".tmp", 0600);
        if (file_ == nullptr) {
            failed_ = true;
            return;
        }
        file_->write(buffer_.data(), size_);
        file_bytes_ = size_;
        size_ = 0;
        // The memory is not held while the picture lies on disk.
        if (buffers_ != nullptr) buffers_->give(std::move(buffer_));
        buffer_ = {};
    }
    file_->write(data, n);
    file_bytes_ += n;
}

std::uint8_t* SpillStaging::room(std::size_t n) {
    if (failed_ || file_ != nullptr || n > limit_ - std::min(limit_, size_)) return nullptr;
    buffer_.reserve(size_ + n, size_, limit_);
    std::uint8_t* at = buffer_.data() + size_;
    size_ += n;
    return at;
}

std::uint8_t* SpillStaging::bottom_up_room(std::size_t row, std::size_t n) {
    if (failed_ || file_ != nullptr || size_ != 0 || row == 0 || n % row != 0 || n > limit_)
        return nullptr;
    buffer_.reserve(n, 0, limit_);
    size_ = n;
    bottom_up_row_ = row;
    return buffer_.data();
}

void SpillStaging::finish() {
    if (!failed_ && file_ != nullptr && !file_->flush()) failed_ = true;
    if (failed_) {
        const std::string where =
            file_ != nullptr && !file_->path().empty() ? file_->path() : temp_dir_;
        file_.reset();
        throw ConversionFailure{Fault::kCannotWrite, 0, where};
    }
}

host::Source& SpillStaging::rows() {
    if (file_ != nullptr) return *file_;
    // Made here: the buffer may have moved while the picture was staged.
    return view_.emplace(buffer_.data(), size_, bottom_up_row_);
}

std::unique_ptr<TakenRows> SpillStaging::take() {
    last_bytes_ = file_ != nullptr ? 0 : size_;
    if (file_ != nullptr) return std::make_unique<TakenRows>(std::move(file_));
    auto taken = std::make_unique<TakenRows>(std::move(buffer_), size_, bottom_up_row_, buffers_);
    buffer_ = {};
    size_ = 0;
    bottom_up_row_ = 0;
    return taken;
}

}  // namespace vmx::art
