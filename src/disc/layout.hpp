// Where the sectors of a data track lie in a file, and the search that finds it: frames of a
// known size, the user data at a known place in each, sector 0 at a known byte. A sheet or a
// Nero table hints where to look first; the volume descriptor at sector 16 decides.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disc/fault.hpp"
#include "disc/sector_reader.hpp"

namespace disc {

// The bytes of an image file (or a drive), however they are held.
class ImageData {
  public:
    virtual ~ImageData() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes at offset: the count read, short only at the end, or -1 after a read error.
    virtual std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const = 0;
    // The same file opened again, for a reader on another thread: the system reads ahead for
    // each opening on its own. Nullptr when it cannot be opened now.
    virtual std::shared_ptr<const ImageData> reopen() const = 0;
    // The host path it was opened from; empty for bytes in memory.
    virtual std::string path() const { return {}; }
};
using DataFile = std::shared_ptr<const ImageData>;

class MemoryData final : public ImageData {
  public:
    explicit MemoryData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override;
    DataFile reopen() const override { return std::make_shared<MemoryData>(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct Layout {
    std::uint32_t frame_size = kSectorSize;
    std::uint32_t data_offset = 0;  // of the user data in a frame
    std::uint64_t start = 0;        // byte of sector 0
};

// What a sheet or a Nero table says of the first track: the frame size (0 when it does not say),
// the bytes in front of the track in its file and the frames of the track in front of sector 0.
struct Hint {
    std::uint32_t frame_size = 0;
    std::uint64_t file_offset = 0;
    std::uint32_t start_frame = 0;
};

// The frames an image may be made of, in the order they are tried, each with the places of the
// user data tried in turn. A new raw layout is one more row here.
struct FrameKind {
    std::uint32_t frame_size;
    std::array<std::uint32_t, 2> data_offsets;
    std::size_t offset_count;
};
inline constexpr std::array<FrameKind, 4> kFrameKinds{{
    {2048, {0, 0}, 1},    // user data only (.iso)
    {2352, {16, 24}, 2},  // raw: Mode 1, then Mode 2 form 1 behind its subheader
    {2336, {8, 0}, 2},    // without sync and header: Mode 2 form 1, then Mode 1
    {2448, {16, 24}, 2},  // raw with 96 bytes of subcode after each frame (.img, .mdf)
}};

// The two seconds of track 1's pregap, which some images keep in front of sector 0.
inline constexpr std::uint32_t kPregapFrames = 150;

// The layouts tried, in order: those the hint names (its frame size, or every size when it
// names none), then every frame kind without and with the pregap in front.
std::vector<Layout> candidate_layouts(std::optional<Hint> hint);

// The sectors of a file in one layout.
class FrameReader final : public SectorReader {
  public:
    FrameReader(DataFile file, Layout layout);
    bool read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
              Unreadable& unreadable) override;
    std::uint32_t sector_count() const override { return count_; }
    std::unique_ptr<SectorReader> another() const override;
    // The file and where its frames lie, for a checker of the frames themselves.
    const DataFile& file() const { return file_; }
    const Layout& layout() const { return layout_; }

  private:
    bool read_frames(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count);

    DataFile file_;
    Layout layout_;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> scratch_;
};

// The data file of an image, its layout found by its content: the first candidate layout with a
// primary volume descriptor at sector 16. kNoPrimaryVolume when some layout shows another volume
// descriptor there, kNotAnImage when none shows any.
Result<std::unique_ptr<SectorReader>> open_data_file(const DataFile& file,
                                                     std::optional<Hint> hint);

}  // namespace disc
