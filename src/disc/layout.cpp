/*
 * Finds where the 2048 data bytes of each sector lie in a flat file and serves them as sectors.
 * open_data_file tries the layouts from candidate_layouts in order, wrapping the file in a
 * FrameReader for each and keeping the first whose sector 16 holds a primary volume descriptor.
 * From then on the reader turns sector numbers into file offsets with that layout.
 */
#include "disc/layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disc/iso9660.hpp"

namespace disc {

std::int64_t MemoryData::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    // Past the end the result is 0 and near it a short count; this test also keeps the subtraction
    // below from wrapping.
    if (offset >= bytes_.size()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    std::memcpy(dst, bytes_.data() + offset, count);
    return static_cast<std::int64_t>(count);
}

std::vector<Layout> candidate_layouts(std::optional<Hint> hint) {
    std::vector<Layout> layouts;
    auto add = [&](const FrameKind& kind, std::uint64_t start_frame, std::uint64_t skip) {
        for (std::size_t i = 0; i < kind.offset_count; ++i) {
            layouts.push_back(
                {kind.frame_size, kind.data_offsets[i], skip + start_frame * kind.frame_size});
        }
    };
    // Hinted layouts come first because the first match wins. A hinted frame_size of 0 admits
    // every kind, and a hint that fits nothing still leaves the general guesses below.
    if (hint) {
        for (const FrameKind& kind : kFrameKinds) {
            if (hint->frame_size == 0 || hint->frame_size == kind.frame_size)
                add(kind, hint->start_frame, hint->file_offset);
        }
    }
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{kPregapFrames}}) {
        for (const FrameKind& kind : kFrameKinds) add(kind, start, 0);
    }
    return layouts;
}

FrameReader::FrameReader(DataFile file, Layout layout) : file_(std::move(file)), layout_(layout) {
    const std::uint64_t size = file_->size();
    // A partial frame at the end is not counted, and a file no longer than layout_.start has no
    // sectors.
    std::uint64_t frames = size > layout_.start ? (size - layout_.start) / layout_.frame_size : 0;
    count_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(frames, std::numeric_limits<std::uint32_t>::max()));
}

std::unique_ptr<SectorReader> FrameReader::another() const {
    DataFile again = file_->reopen();
    if (again == nullptr) return nullptr;
    return std::make_unique<FrameReader>(std::move(again), layout_);
}

// Fails on any short read. With 2352-byte frames, data_offset 16 and start 0, sector 16 begins at
// 16 * 2352 = 37632 and its data at 37648.
bool FrameReader::read_frames(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count) {
    const std::uint64_t at = layout_.start + std::uint64_t{lba} * layout_.frame_size;
    if (layout_.frame_size == kSectorSize) {
        const std::uint64_t want = std::uint64_t{count} * kSectorSize;
        return file_->read_at(at, dst, want) == static_cast<std::int64_t>(want);
    }
    scratch_.resize(std::size_t{count} * layout_.frame_size);
    if (file_->read_at(at, scratch_.data(), scratch_.size()) !=
        static_cast<std::int64_t>(scratch_.size())) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::memcpy(dst + std::size_t{i} * kSectorSize,
                    scratch_.data() + std::size_t{i} * layout_.frame_size + layout_.data_offset,
                    kSectorSize);
    }
    return true;
}

bool FrameReader::read(std::uint32_t lba, std::uint8_t* dst, std::uint32_t count,
                       Unreadable& unreadable) {
    // Comparing count with count_ - lba avoids the overflow that lba + count could have.
    if (lba < count_ && count <= count_ - lba && read_frames(lba, dst, count)) return true;
    // Sector by sector, so that only the sectors that fail are lost.
    bool all = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        // 64 bits wide, so a range running past the largest lba cannot wrap round to sector 0.
        const std::uint64_t sector = std::uint64_t{lba} + i;
        std::uint8_t* out = dst + std::size_t{i} * kSectorSize;
        if (sector >= count_ || !read_frames(static_cast<std::uint32_t>(sector), out, 1)) {
            std::memset(out, 0, kSectorSize);
            unreadable.push_back(static_cast<std::uint32_t>(sector));
            all = false;
        }
    }
    return all;
}

Result<std::unique_ptr<SectorReader>> open_data_file(const DataFile& file,
                                                     std::optional<Hint> hint) {
    Fault fault = Fault::kNotAnImage;
    for (const Layout& layout : candidate_layouts(hint)) {
        auto reader = std::make_unique<FrameReader>(file, layout);
        const Fault found = iso9660::volume_at_sector_16(*reader);
        if (found == Fault::kNone) return std::unique_ptr<SectorReader>(std::move(reader));
        // Remembered over later kNotAnImage results, as it tells more about the file.
        if (found == Fault::kNoPrimaryVolume) fault = found;
    }
    return Problem{fault, iso9660::kPvdSector, ""};
}

}  // namespace disc
