#include "host/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

std::int64_t read_buffer(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                         std::uint8_t* dst, std::size_t n) {
    if (offset >= bytes.size()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size() - offset));
    std::memcpy(dst, bytes.data() + offset, count);
    return static_cast<std::int64_t>(count);
}

}  // namespace

namespace {

class FileSource final : public Source {
  public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override { close_fd(fd_); }

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        // The size it had when opened: a file that grows, or a kernel file that claims none,
        // cannot make the archive endless.
        if (offset >= size_) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        return read_fd_at(fd_, offset, dst, n);
    }
    std::uint64_t known_size() const override { return size_; }

  private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace

std::unique_ptr<Source> file_source(int fd, std::uint64_t size) {
    return std::make_unique<FileSource>(fd, size);
}

std::int64_t MemorySource::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return read_buffer(bytes_, offset, dst, n);
}

std::int64_t BufferView::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return read_buffer(bytes_, offset, dst, n);
}

void InStream::open(std::unique_ptr<Source> source) {
    close();
    source_ = std::move(source);
}

void InStream::close() {
    source_.reset();
    for (auto& block : blocks_) {
        block.valid = false;
    }
    current_ = nullptr;
    previous_ = nullptr;
    pos_ = 0;
    eof_ = false;
    error_ = false;
    error_offset_ = 0;
}

void InStream::make_current(Block* block) {
    if (block != current_) {
        previous_ = current_;
        current_ = block;
    }
    current_->last_use = tick_;
}

const InStream::Block* InStream::block_for(std::uint64_t pos) {
    std::uint64_t start = pos - pos % block_size_;
    ++tick_;
    if (current_ != nullptr && current_->start == start) {
        current_->last_use = tick_;
        return current_;
    }
    Block* victim = &blocks_[0];
    for (auto& block : blocks_) {
        if (block.valid && block.start == start) {
            make_current(&block);
            return current_;
        }
        if (!block.valid || block.last_use < victim->last_use) victim = &block;
    }
    if (victim->data.size() != block_size_) victim->data.resize(block_size_);
    std::int64_t got = source_->read_at(start, victim->data.data(), block_size_);
    std::uint32_t bad = 0;
    if (got < 0) {
        // Read again sector by sector: only the sectors that fail are unreadable, and the pictures
        // around them keep every byte that can be read.
        got = 0;
        for (std::size_t k = 0; k < block_size_ / kSectorSize; ++k) {
            std::uint8_t* at = victim->data.data() + k * kSectorSize;
            std::int64_t piece = source_->read_at(start + k * kSectorSize, at, kSectorSize);
            if (piece < 0) {
                // Never copied out: readable() stops in front of it.
                bad |= 1u << k;
                piece = kSectorSize;
            }
            got = static_cast<std::int64_t>(k * kSectorSize) + piece;
            if (piece < static_cast<std::int64_t>(kSectorSize)) break;
        }
    }
    source_bytes_ += static_cast<std::uint64_t>(got);
    victim->start = start;
    victim->length = static_cast<std::size_t>(got);
    victim->bad_sectors = bad;
    victim->valid = true;
    if (victim == previous_) previous_ = nullptr;
    make_current(victim);
    return current_;
}

bool InStream::cached(std::uint64_t start) const {
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const Block& b) { return b.valid && b.start == start; });
}

bool InStream::readable_within(std::uint64_t from, std::uint64_t to) {
    if (source_ == nullptr) return false;
    for (std::uint64_t pos = from; pos < to;) {
        const Block* block = block_for(pos);
        const auto in_block = static_cast<std::size_t>(pos - block->start);
        if (in_block >= block->length) return false;
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, block->length - in_block));
        for (std::size_t k = in_block / kSectorSize; k * kSectorSize < in_block + count; ++k) {
            if ((block->bad_sectors >> k & 1u) == 0) return true;
        }
        pos += count;
    }
    return false;
}

const std::uint8_t* InStream::fetch_in_place(std::size_t n) {
    if (source_ == nullptr) return nullptr;
    block_for(pos_);
    return in_block(current_, pos_, n);
}

std::size_t InStream::read_blocks(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;       // bytes of dst filled, read or unreadable
    std::size_t delivered = 0;  // of those, the bytes that could be read
    bool failed = false;
    bool direct = true;
    if (source_ != nullptr) {
        while (done < n) {
            // Whole blocks not in the cache go from the source straight into dst, one copy fewer
            // for a picture read whole. Where they cannot all be read (an error, the end), the
            // blocks are read after all and say which bytes are good.
            if (direct && pos_ % block_size_ == 0 && n - done >= block_size_ && !cached(pos_)) {
                const std::size_t whole = (n - done) / block_size_ * block_size_;
                const std::int64_t got = source_->read_at(pos_, dst + done, whole);
                if (got > 0) source_bytes_ += static_cast<std::uint64_t>(got);
                if (got == static_cast<std::int64_t>(whole)) {
                    done += whole;
                    delivered += whole;
                    pos_ += whole;
                    continue;
                }
                direct = false;
            }
            const Block* block = block_for(pos_);
            std::size_t in_block = static_cast<std::size_t>(pos_ - block->start);
            if (in_block >= block->length) break;
            std::size_t count = std::min(n - done, block->length - in_block);
            std::size_t good = block->readable(in_block, count);
            if (good > 0) {
                std::memcpy(dst + done, block->data.data() + in_block, good);
                delivered += good;
            } else {
                // An unreadable sector reads as zeros in its place, so that what follows it
                // stays where the record layout puts it.
                good = std::min(count, kSectorSize - in_block % kSectorSize);
                std::memset(dst + done, 0, good);
                if (!failed && !error_) error_offset_ = pos_;
                failed = true;
            }
            done += good;
            pos_ += good;
        }
    }
    if (done < n) {
        std::memset(dst + done, 0, n - done);
        eof_ = true;
    }
    // As with fread, a failed read sets the error indicator, the end sets end-of-file.
    if (failed) error_ = true;
    return delivered;
}

}  // namespace host
