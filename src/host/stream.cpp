#include "host/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

std::int64_t MemorySource::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    if (offset >= bytes_.size()) return 0;
    std::size_t count = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, count);
    return static_cast<std::int64_t>(count);
}

namespace {

class FileSource final : public Source {
  public:
    explicit FileSource(int fd) : fd_(fd) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override { ::close(fd_); }

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<std::int64_t>(done);
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<Source> open_file_source(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A directory opens on POSIX but is no archive.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileSource>(fd);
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
    pos_ = 0;
    eof_ = false;
    error_ = false;
}

const InStream::Block* InStream::block_for(std::uint64_t pos) {
    std::uint64_t start = pos - pos % kBlockSize;
    ++tick_;
    if (current_ != nullptr && current_->start == start) {
        current_->last_use = tick_;
        return current_;
    }
    Block* victim = &blocks_[0];
    for (auto& block : blocks_) {
        if (block.valid && block.start == start) {
            block.last_use = tick_;
            current_ = &block;
            return current_;
        }
        if (!block.valid || block.last_use < victim->last_use) victim = &block;
    }
    if (victim->data.size() != kBlockSize) victim->data.resize(kBlockSize);
    std::int64_t got = source_->read_at(start, victim->data.data(), kBlockSize);
    bool bad = false;
    if (got < 0) {
        // Keep the sectors in front of the unreadable one: a picture that ends before it must
        // not lose its last bytes to the rest of the block.
        got = 0;
        bad = true;
        while (static_cast<std::size_t>(got) < kBlockSize) {
            std::int64_t piece = source_->read_at(start + static_cast<std::uint64_t>(got),
                                                  victim->data.data() + got, kRetryPiece);
            if (piece < 0) break;
            got += piece;
            if (piece < static_cast<std::int64_t>(kRetryPiece)) {
                bad = false;  // the data ends before the bad sector is reached
                break;
            }
        }
    }
    if (bad && got == 0) {
        error_ = true;
        victim->valid = false;
        if (current_ == victim) current_ = nullptr;
        return nullptr;
    }
    source_bytes_ += static_cast<std::uint64_t>(got);
    victim->start = start;
    victim->length = static_cast<std::size_t>(got);
    victim->ends_in_error = bad;
    victim->valid = true;
    victim->last_use = tick_;
    current_ = victim;
    return current_;
}

std::size_t InStream::read_blocks(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    bool failed = false;
    if (source_ != nullptr) {
        while (done < n) {
            const Block* block = block_for(pos_);
            if (block == nullptr) {
                failed = true;
                break;
            }
            std::size_t in_block = static_cast<std::size_t>(pos_ - block->start);
            if (in_block >= block->length) {
                failed = block->ends_in_error;
                break;
            }
            std::size_t count = std::min(n - done, block->length - in_block);
            std::memcpy(dst + done, block->data.data() + in_block, count);
            done += count;
            pos_ += count;
            if (block->length < kBlockSize && done < n) {
                failed = block->ends_in_error;
                break;
            }
        }
    }
    if (done < n) {
        std::memset(dst + done, 0, n - done);
        // As with fread, a failed read sets the error indicator only, the end sets end-of-file.
        if (failed) {
            error_ = true;
        } else {
            eof_ = true;
        }
    }
    return done;
}

bool InStream::seek(std::int64_t position) {
    if (position < 0 || source_ == nullptr) return false;
    pos_ = static_cast<std::uint64_t>(position);
    eof_ = false;
    return true;
}

FdSink::~FdSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FdSink::write_fully(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && !failed_) {
        ssize_t put = ::write(fd_, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            errno_ = errno;
            return;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

bool FdSink::flush() {
    if (!buffer_.empty()) {
        write_fully(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    return !failed_;
}

void FdSink::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) return;
    if (buffer_.size() + n > kBufferSize) {
        flush();
        if (n >= kBufferSize) {
            write_fully(data, n);
            return;
        }
    }
    buffer_.insert(buffer_.end(), data, data + n);
}

bool FdSink::close() {
    if (fd_ < 0) return !failed_;
    flush();
    if (::close(fd_) != 0 && !failed_) {
        failed_ = true;
        errno_ = errno;
    }
    fd_ = -1;
    return !failed_;
}

}  // namespace host
