// Staging for pictures that travel on to another thread: in memory up to a limit, in a private
// file in the temporary directory beyond it, so that a huge picture costs disk, not memory. The
// staged picture can be taken away whole, and the next one starts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/rows.hpp"
#include "bitmap/staging.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"

namespace vmx::art {

// A block of staged rows that is never cleared first: every byte of it is staged before it is
// read, and zeroing it would cost as much again as staging it.
class RowBuffer {
  public:
    RowBuffer() = default;
    RowBuffer(RowBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
    RowBuffer& operator=(RowBuffer&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    std::uint8_t* data() const { return bytes_.get(); }
    std::size_t capacity() const { return capacity_; }
    // Room for at least n bytes, the first kept of them kept; grows by at least half again, up
    // to at_most.
    void reserve(std::size_t n, std::size_t kept, std::size_t at_most);

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

// Buffers of staged rows, handed back once their picture is written and given to the next
// picture staged: no big block comes and goes per picture (glibc keeps each thread's arena at
// its high-water mark, and a fresh block costs page faults), so memory stays flat. Shared by
// every thread; keeps at most `keep` buffers.
class RowBuffers {
  public:
    explicit RowBuffers(std::size_t keep) : keep_(keep) {}
    // A buffer handed back, with its capacity, or an empty one.
    RowBuffer get();
    void give(RowBuffer bytes);

  private:
    std::mutex mutex_;
    std::vector<RowBuffer> free_;
    std::size_t keep_;
};

// A staged picture taken away whole: its rows where they lie, in memory as HeldRows (which the
// row emission reads without a copy) or in the private file.
class TakenRows {
  public:
    // size bytes of buffer, bottom-up in rows of bottom_up_row bytes where that is not 0. The
    // buffer goes back to home, when given, once the picture is done with.
    TakenRows(RowBuffer buffer, std::size_t size, std::size_t bottom_up_row,
              RowBuffers* home = nullptr)
        : buffer_(std::move(buffer)), size_(size), bottom_up_row_(bottom_up_row), home_(home) {}
    explicit TakenRows(std::unique_ptr<host::PendingFile> file) : file_(std::move(file)) {}
    TakenRows(const TakenRows&) = delete;
    TakenRows& operator=(const TakenRows&) = delete;
    ~TakenRows() {
        if (home_ != nullptr) home_->give(std::move(buffer_));
    }
    host::Source& rows() {
        if (file_ != nullptr) return *file_;
        return held_;
    }

  private:
    RowBuffer buffer_;
    std::size_t size_ = 0;
    std::size_t bottom_up_row_ = 0;
    RowBuffers* home_ = nullptr;
    HeldRows held_{buffer_.data(), size_, bottom_up_row_};
    std::unique_ptr<host::PendingFile> file_;
};

class SpillStaging final : public Staging {
  public:
    // Memory comes from buffers, when given, and goes back there when the taken rows are done.
    SpillStaging(std::string temp_dir, std::size_t memory_limit, RowBuffers* buffers = nullptr)
        : temp_dir_(std::move(temp_dir)), limit_(memory_limit), buffers_(buffers) {}

    void begin() override;
    void write(const std::uint8_t* data, std::size_t n) override;
    // In memory up to the limit. The room is the caller's to fill until the next call: a
    // later room may move the bytes staged so far.
    std::uint8_t* room(std::size_t n) override;
    std::uint8_t* bottom_up_room(std::size_t row, std::size_t n) override;
    // Throws ConversionFailure when the staging file could not be made or written.
    void finish() override;
    host::Source& rows() override;

    // The picture last finished, for the caller to keep; the staging holds nothing afterwards.
    std::unique_ptr<TakenRows> take();
    // Bytes of memory the picture last finished holds (0 when it went to a file).
    std::size_t memory_bytes() const { return file_ == nullptr ? buffer_.capacity() : 0; }
    // Bytes of the temporary directory it holds (0 when it stayed in memory).
    std::uint64_t disk_bytes() const { return file_ == nullptr ? 0 : file_bytes_; }

  private:
    std::string temp_dir_;
    std::size_t limit_;
    RowBuffers* buffers_;
    RowBuffer buffer_;
    std::size_t size_ = 0;           // bytes staged in buffer_
    std::size_t bottom_up_row_ = 0;  // the row length of a picture held bottom-up, else 0
    std::size_t last_bytes_ = 0;     // of the picture before: the next is most likely the same
    std::optional<HeldRows> view_;
    std::unique_ptr<host::PendingFile> file_;
    std::uint64_t file_bytes_ = 0;
    bool failed_ = false;
};

}  // namespace vmx::art
