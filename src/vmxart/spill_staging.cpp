#include "vmxart/spill_staging.hpp"

#include <algorithm>
#include <cstring>

#include "messages/messages.hpp"

namespace vmx::art {

std::vector<std::uint8_t> RowBuffers::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    // The one handed back last: the likeliest to be in a cache still.
    std::vector<std::uint8_t> bytes = std::move(free_.back());
    free_.pop_back();
    return bytes;
}

void RowBuffers::give(std::vector<std::uint8_t> bytes) {
    if (bytes.capacity() == 0) return;
    bytes.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(bytes));
}

void SpillStaging::begin() {
    if (bytes_.capacity() == 0 && buffers_ != nullptr) bytes_ = buffers_->get();
    bytes_.clear();
    // A buffer the size of the last picture's, when that stayed in memory: no growing by
    // copies on the way.
    bytes_.reserve(last_bytes_);
    file_.reset();  // a file not taken is removed
    file_bytes_ = 0;
    failed_ = false;
}

void SpillStaging::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) return;
    if (file_ == nullptr && bytes_.size() + n > limit_) {
        // Never named where the file system can help it: a kill leaves nothing behind.
        file_ = host::PendingFile::create_unnamed(temp_dir_, "vmxart-", ".tmp", 0600);
        if (file_ == nullptr) {
            failed_ = true;
            return;
        }
        file_->write(bytes_.data(), bytes_.size());
        file_bytes_ = bytes_.size();
        bytes_.clear();
        bytes_.shrink_to_fit();
    }
    if (file_ != nullptr) {
        file_->write(data, n);
        file_bytes_ += n;
    } else {
        bytes_.insert(bytes_.end(), data, data + n);
    }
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
    return view_;
}

std::unique_ptr<TakenRows> SpillStaging::take() {
    last_bytes_ = file_ != nullptr ? 0 : bytes_.size();
    if (file_ != nullptr) return std::make_unique<TakenRows>(std::move(file_));
    auto taken = std::make_unique<TakenRows>(std::move(bytes_), buffers_);
    bytes_ = {};
    return taken;
}

}  // namespace vmx::art
