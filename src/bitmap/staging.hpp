// The first pass of every conversion: a picture's pixels staged as plain rows, top row first,
// to be read back in any order by the file forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/rows.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"

namespace vmx {

class Staging {
  public:
    virtual ~Staging() = default;
    // Starts a new picture. Throws ConversionFailure when the staging place cannot be made.
    virtual void begin() = 0;
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // Where the caller may put the next n bytes itself, which then count as written; nullptr
    // where they must go through write().
    virtual std::uint8_t* room(std::size_t n) {
        (void)n;
        return nullptr;
    }
    // Room for the whole picture, n bytes of rows row bytes long, to be laid out bottom-up (the
    // last row first, as a BMP stores them); they count as written and are the picture's only
    // bytes. nullptr where the staging cannot hold them so: stage top row first then.
    virtual std::uint8_t* bottom_up_room(std::size_t row, std::size_t n) {
        (void)row;
        (void)n;
        return nullptr;
    }
    // Ends the picture's first pass. Throws ConversionFailure when a write failed.
    virtual void finish() = 0;
    // The staged rows of the picture last finished.
    virtual host::Source& rows() = 0;
};

// Stages n bytes that fill(place) puts at place: straight into the staging where it has room,
// else into scratch and from there through write().
template <typename Fill>
void stage_in_place(Staging& staging, std::uint8_t* scratch, std::size_t n, Fill fill) {
    std::uint8_t* place = staging.room(n);
    fill(place != nullptr ? place : scratch);
    if (place == nullptr) staging.write(scratch, n);
}

// In rows held bottom-up (Staging::bottom_up_room), rows row_bytes long and rows of them: where
// row y lies; the rows below it in the picture lie before it in memory.
inline std::uint8_t* bottom_up_row_at(std::uint8_t* held, std::size_t row_bytes, std::size_t rows,
                                      std::size_t y) {
    return held + row_bytes * (rows - 1 - y);
}

// The staging file: created at the first picture, exclusively and readable by its owner only,
// in the temporary directory, and rewritten in place for every picture too large to hold. A
// picture of up to kHeldBytes is kept in memory while it is staged and read back from there
// alone, never written to the file; a larger one goes to the file and is read back from it.
class StagingFile final : public Staging {
  public:
    static constexpr std::size_t kHeldBytes = 1024 * 1024;

    // dir is a prefix, possibly empty for the current directory.
    explicit StagingFile(std::string dir) : directory_(std::move(dir)) {}
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    void begin() override;
    void write(const std::uint8_t* data, std::size_t n) override;
    std::uint8_t* room(std::size_t n) override;
    std::uint8_t* bottom_up_room(std::size_t row, std::size_t n) override;
    void finish() override;
    host::Source& rows() override;

    // Removes the file, if one was made.
    void remove();

  private:
    std::string directory_;
    std::unique_ptr<host::PendingFile> file_;
    std::uint64_t written_ = 0;  // bytes of the picture being staged
    std::uint64_t length_ = 0;   // the file's length, which may still hold an earlier picture
    // The picture so far, while it fits kHeldBytes; its pages are touched only as it grows.
    std::unique_ptr<std::uint8_t[]> held_ =
        std::make_unique_for_overwrite<std::uint8_t[]>(kHeldBytes);
    std::size_t held_size_ = 0;
    bool spilled_ = false;           // the picture outgrew held_: it lies in the file only
    std::size_t bottom_up_row_ = 0;  // the row length of a picture held bottom-up, else 0
    HeldRows held_view_{held_.get(), held_size_, bottom_up_row_};
};

// Staging in memory, for callers that keep several pictures in flight.
class MemoryStaging final : public Staging {
  public:
    MemoryStaging() = default;
    MemoryStaging(const MemoryStaging&) = delete;
    MemoryStaging& operator=(const MemoryStaging&) = delete;
    void begin() override { bytes_.clear(); }
    void write(const std::uint8_t* data, std::size_t n) override {
        bytes_.insert(bytes_.end(), data, data + n);
    }
    void finish() override {}
    host::Source& rows() override { return view_; }
    // The staged bytes; a caller may take them over after finish.
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    HeldRows view_{bytes_};
};

}  // namespace vmx
