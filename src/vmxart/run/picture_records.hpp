// What became of each picture of a run, for the report, the page and the manifest. A record is
// of fixed size, and the records are kept in blocks that go to a private file in the temporary
// directory once each of their pictures is done: the memory of a run does not grow with the
// number of its pictures. Where no such file can be made or written, blocks stay in memory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "host/files.hpp"

namespace vmx::art {

// The --palette files a picture may have: one of each format.
inline constexpr std::size_t kMaxPaletteFiles = 3;

struct PictureOutcome {
    struct PaletteFile {
        std::uint64_t size = 0;
        digest::Sha256Digest sha256{};
    };
    int number = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool direct = false;
    bool damaged = false;
    bool written = false;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // of the file, when written
    digest::Sha256Digest sha256{};
    // The picture's record as it lies in the archive, for insert to know the disc by.
    bool has_record = false;
    digest::Sha256Digest record_sha256{};
    // The palette files written, in the order the formats were asked for: a failure ends them.
    std::array<PaletteFile, kMaxPaletteFiles> palettes{};
    std::size_t palette_count = 0;
    std::string error;  // why the picture or one of its palette files was not written
};

// The records could not be read back from the private file: the run lost them.
struct RecordsLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The private file the blocks of every job of a run go to, made at the first block.
class RecordSpill {
  public:
    explicit RecordSpill(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {}
    // Where the bytes now lie in the file; none when they could not go there (nor will any
    // later ones).
    std::optional<std::uint64_t> append(const std::uint8_t* data, std::size_t n);
    // n bytes from at; throws RecordsLost with the reason when the file cannot give them.
    void read(std::uint64_t at, std::uint8_t* data, std::size_t n);

  private:
    std::mutex mutex_;
    std::string temp_dir_;
    std::unique_ptr<host::PendingFile> file_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

// The pictures of one archive, in the order they were taken. Pictures are added by one thread
// (the archive's walk); each is finished once, by any thread; the records are read once every
// thread is done.
class PictureRecords {
  public:
    // Pictures of a block: they go to the file together.
    static constexpr std::size_t kBlockPictures = 128;

    PictureRecords(RecordSpill& spill, std::size_t palette_files);

    struct Block;
    struct Slot {
        Block* block = nullptr;
        std::size_t index = 0;  // in the run's order, from 0
    };
    // The next picture, with what is known of it when it is taken.
    Slot add(const PictureOutcome& taken);
    // What became of it: replaces what add was given.
    void finish(Slot slot, const PictureOutcome& outcome);

    std::uint64_t count() const { return count_; }
    std::uint64_t written() const { return written_.load(); }
    std::uint64_t damaged() const { return damaged_; }
    // Blocks not in the file: the last, not full, and all of them where no file could be made.
    std::size_t blocks_in_memory() const;

    // A damaged picture or one that failed, for the report: these stay in memory.
    struct Notable {
        int number = 0;
        std::uint64_t offset = 0;
        bool damaged = false;
        std::string error;
    };
    void each_notable(const std::function<void(const Notable&)>& visit) const;
    // Every picture in order; throws RecordsLost when the private file cannot give them back.
    void each(const std::function<void(const PictureOutcome&)>& visit) const;

    struct Block {
        explicit Block(std::size_t size) : bytes(new std::uint8_t[size]()) {}
        std::unique_ptr<std::uint8_t[]> bytes;  // null once in the file
        std::uint64_t at = 0;                   // where it lies in the file then
        std::atomic<std::size_t> unfinished{kBlockPictures};
    };

  private:
    void put(const Slot& slot, const PictureOutcome& outcome) const;

    RecordSpill& spill_;
    std::size_t palette_files_;
    std::size_t record_bytes_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::uint64_t count_ = 0;
    std::uint64_t damaged_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::mutex notable_mutex_;                // taken while the pictures are finished
    std::map<std::size_t, Notable> notable_;  // by index
};

}  // namespace vmx::art
