// Staging for pictures that travel on to another thread: in memory up to a limit, in a private
// file in the temporary directory beyond it, so that a huge picture costs disk, not memory. The
// staged picture can be taken away whole, and the next one starts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bitmap/rows.hpp"
#include "bitmap/staging.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"

namespace vmx::art {

// Buffers of staged rows, handed back once their picture is written and given to the next
// picture staged: no big block comes and goes per picture (glibc keeps each thread's arena at
// its high-water mark, and a fresh block costs page faults), so memory stays flat. Shared by
// every thread; keeps at most `keep` buffers.
class RowBuffers {
  public:
    explicit RowBuffers(std::size_t keep) : keep_(keep) {}
    // A buffer handed back, empty but with its capacity, or a new one.
    std::vector<std::uint8_t> get();
    void give(std::vector<std::uint8_t> bytes);

  private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t keep_;
};

// A staged picture taken away whole: its rows where they lie, in memory as HeldRows (which the
// row emission reads without a copy) or in the private file.
class TakenRows {
  public:
    // The buffer goes back to home, when given, once the picture is done with.
    explicit TakenRows(std::vector<std::uint8_t> bytes, RowBuffers* home = nullptr)
        : bytes_(std::move(bytes)), home_(home) {}
    explicit TakenRows(std::unique_ptr<host::PendingFile> file) : file_(std::move(file)) {}
    TakenRows(const TakenRows&) = delete;
    TakenRows& operator=(const TakenRows&) = delete;
    ~TakenRows() {
        if (home_ != nullptr) home_->give(std::move(bytes_));
    }
    host::Source& rows() {
        if (file_ != nullptr) return *file_;
        return held_;
    }

  private:
    std::vector<std::uint8_t> bytes_;
    RowBuffers* home_ = nullptr;
    HeldRows held_{bytes_};
    std::unique_ptr<host::PendingFile> file_;
};

class SpillStaging final : public Staging {
  public:
    // Memory comes from buffers, when given, and goes back there when the taken rows are done.
    SpillStaging(std::string temp_dir, std::size_t memory_limit, RowBuffers* buffers = nullptr)
        : temp_dir_(std::move(temp_dir)), limit_(memory_limit), buffers_(buffers) {}

    void begin() override;
    void write(const std::uint8_t* data, std::size_t n) override;
    // Throws ConversionFailure when the staging file could not be made or written.
    void finish() override;
    host::Source& rows() override;

    // The picture last finished, for the caller to keep; the staging holds nothing afterwards.
    std::unique_ptr<TakenRows> take();
    // Bytes of memory the picture last finished holds (0 when it went to a file).
    std::size_t memory_bytes() const { return file_ == nullptr ? bytes_.capacity() : 0; }
    // Bytes of the temporary directory it holds (0 when it stayed in memory).
    std::uint64_t disk_bytes() const { return file_ == nullptr ? 0 : file_bytes_; }

  private:
    std::string temp_dir_;
    std::size_t limit_;
    RowBuffers* buffers_;
    std::vector<std::uint8_t> bytes_;
    std::size_t last_bytes_ = 0;  // of the picture before: the next is most likely the same
    host::BufferView view_{bytes_};
    std::unique_ptr<host::PendingFile> file_;
    std::uint64_t file_bytes_ = 0;
    bool failed_ = false;
};

}  // namespace vmx::art
