// The sectors of a disc's data track, whatever holds them. The ISO 9660 reader and the file
// reader see only this interface; each kind of image (plain or raw frames, Nero, sheets, and
// whatever image.cpp adds) gives one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace disc {

inline constexpr std::uint32_t kSectorSize = 2048;

// The LBAs of the sectors one read could not deliver, in ascending order.
using Unreadable = std::vector<std::uint32_t>;

// 2048-byte user-data sectors, numbered from the start of the data track.
class SectorReader {
  public:
    virtual ~SectorReader() = default;
    // Reads count sectors from lba into dst (count * kSectorSize bytes). A sector that cannot be
    // delivered (a read error, past the end, data that does not decode) is zeros in dst and its
    // LBA is appended to unreadable, so that a caller can keep the rule that an unreadable sector
    // reads as zeros and sets the error indicator. True when every sector was read.
    virtual bool read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
                      Unreadable& unreadable) = 0;
    // How many sectors the reader can deliver at most.
    virtual std::uint32_t sector_count() const = 0;
    // A reader of the same sectors with state of its own (the file opened again, what it holds
    // in memory, where it reads ahead), so that another thread can read them at the same time;
    // nullptr when the file cannot be opened again.
    virtual std::unique_ptr<SectorReader> another() const = 0;
    // From now on only sectors before end are read (the file the reader was opened for ends
    // there): a reader that reads ahead goes no further.
    virtual void reads_end_at(std::uint32_t /*end*/) {}

    // True only when all count sectors from lba landed in dst.
    bool read_all(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count) {
        Unreadable unreadable;
        return read(lba, dst, count, unreadable);
    }
};

// Sectors in memory, for the tests and the fuzz targets: a sector marked bad, or past the end,
// cannot be read; every sector asked for is counted.
class MemorySectors final : public SectorReader {
  public:
    explicit MemorySectors(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
              Unreadable& unreadable) override;
    std::uint32_t sector_count() const override;
    std::unique_ptr<SectorReader> another() const override;

    void mark_bad(std::uint32_t lba) { bad_.push_back(lba); }
    std::uint64_t sectors_read() const { return sectors_read_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> bad_;
    std::uint64_t sectors_read_ = 0;
};

}  // namespace disc
