#include "host/disc_image.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/image_sheets.hpp"
#include "host/iso9660_dir.hpp"

namespace host {
namespace {

using iso9660::kSectorSize;
using iso9660::SectorReader;

// Upper bound of one read, so a huge unaligned request needs no huge scratch buffer.
constexpr std::uint32_t kChunkSectors = 256;
// Sheets are small; a larger file is no sheet and is not read whole.
constexpr std::uint64_t kMaxSheetBytes = 64 * 1024;
// The two seconds of track 1's pregap, which some images keep in front of sector 0.
constexpr std::uint32_t kPregapFrames = 150;

using File = std::shared_ptr<ImageBytes>;

// Where the sectors of the data track lie in a file: frames of frame_size bytes, the user data
// data_offset bytes into each, sector 0 at byte start.
struct Layout {
    std::uint32_t frame_size = kSectorSize;
    std::uint32_t data_offset = 0;
    std::uint64_t start = 0;
};

// What a sheet says of its first track: the frame size (0 when it does not say), the bytes in
// front of the track in its file and the frames of the track in front of sector 0.
struct Hint {
    std::uint32_t frame_size = 0;
    std::uint64_t file_offset = 0;
    std::uint32_t start_frame = 0;
};

class FrameReader final : public SectorReader {
  public:
    FrameReader(File file, Layout layout) : file_(std::move(file)), layout_(layout) {
        const std::uint64_t size = file_->size();
        std::uint64_t frames =
            size > layout_.start ? (size - layout_.start) / layout_.frame_size : 0;
        count_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(frames, std::numeric_limits<std::uint32_t>::max()));
    }

    bool read(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) override {
        if (lsn >= count_ || count > count_ - lsn) return false;
        const std::uint64_t at = layout_.start + std::uint64_t{lsn} * layout_.frame_size;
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

    std::uint32_t sector_count() const override { return count_; }

  private:
    File file_;
    Layout layout_;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> scratch_;
};

// The layouts tried, in order: the one a sheet names first, then 2048-byte sectors, raw frames
// of Mode 1 and Mode 2 form 1, and frames without sync and header, each without and with the
// pregap in front. The volume descriptor at sector 16 decides.
std::vector<Layout> candidate_layouts(std::optional<Hint> hint) {
    std::vector<Layout> layouts;
    auto add = [&](std::uint32_t frame_size, std::uint64_t start_frame, std::uint64_t skip = 0) {
        std::vector<std::uint32_t> offsets = frame_size == 2352 ? std::vector<std::uint32_t>{16, 24}
                                             : frame_size == 2336 ? std::vector<std::uint32_t>{8, 0}
                                                                  : std::vector<std::uint32_t>{0};
        for (std::uint32_t offset : offsets) {
            layouts.push_back({frame_size, offset, skip + start_frame * frame_size});
        }
    };
    if (hint) {
        for (std::uint32_t size : {2048u, 2352u, 2336u}) {
            if (hint->frame_size == 0 || hint->frame_size == size)
                add(size, hint->start_frame, hint->file_offset);
        }
    }
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{kPregapFrames}}) {
        for (std::uint32_t size : {2048u, 2352u, 2336u}) add(size, start);
    }
    return layouts;
}

// The data file of an image, its layout found by its content.
std::unique_ptr<SectorReader> open_data_file(const File& file, std::optional<Hint> hint) {
    for (const Layout& layout : candidate_layouts(hint)) {
        auto reader = std::make_unique<FrameReader>(file, layout);
        if (iso9660::has_primary_volume(*reader)) return reader;
    }
    return nullptr;
}

std::uint64_t be(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

// A Nero image keeps its table at the end: a chunk list that the footer points to ("NER5" and a
// 64-bit offset, or "NERO" and a 32-bit one, big-endian). The first track's entry says where
// its sectors start in the file and how large they are. Nothing when the list is not whole.
std::optional<Hint> nrg_first_track(const File& file) {
    std::uint8_t tail[12] = {};
    if (file->size() < sizeof tail ||
        file->read_at(file->size() - sizeof tail, tail, sizeof tail) != sizeof tail) {
        return std::nullopt;
    }
    std::uint64_t chunks = 0;
    std::uint64_t end = 0;
    if (std::memcmp(tail, "NER5", 4) == 0) {
        chunks = be(tail + 4, 8);
        end = file->size() - 12;
    } else if (std::memcmp(tail + 4, "NERO", 4) == 0) {
        chunks = be(tail + 8, 4);
        end = file->size() - 8;
    } else {
        return std::nullopt;
    }
    if (chunks >= end || end - chunks > kMaxSheetBytes) return std::nullopt;
    std::vector<std::uint8_t> list(static_cast<std::size_t>(end - chunks));
    if (file->read_at(chunks, list.data(), list.size()) != static_cast<std::int64_t>(list.size())) {
        return std::nullopt;
    }
    auto frame_size = [](std::uint64_t size) -> std::uint32_t {
        return size == 2048 || size == 2336 || size == 2352 ? static_cast<std::uint32_t>(size) : 0;
    };
    for (std::size_t p = 0; p + 8 <= list.size();) {
        const std::uint8_t* id = list.data() + p;
        const std::uint64_t len = be(id + 4, 4);
        const std::uint8_t* c = id + 8;
        p += 8;
        if (len > list.size() - p) return std::nullopt;
        p += static_cast<std::size_t>(len);
        // Disc-at-once: a 22-byte header, then per track the sector size at 12 and the offset
        // of index 1 at 26 (64-bit) or 22 (32-bit).
        if (std::memcmp(id, "DAOX", 4) == 0 && len >= 22 + 42) {
            return Hint{frame_size(be(c + 22 + 12, 2)), be(c + 22 + 26, 8), 0};
        }
        if (std::memcmp(id, "DAOI", 4) == 0 && len >= 22 + 30) {
            return Hint{frame_size(be(c + 22 + 12, 2)), be(c + 22 + 22, 4), 0};
        }
        // Track-at-once: per track its offset in the file first.
        if (std::memcmp(id, "ETN2", 4) == 0 && len >= 32) return Hint{0, be(c, 8), 0};
        if (std::memcmp(id, "ETNF", 4) == 0 && len >= 20) return Hint{0, be(c, 4), 0};
        if (std::memcmp(id, "END!", 4) == 0) break;
    }
    return std::nullopt;
}

bool ends_with(std::string_view path, std::string_view suffix) {
    if (path.size() <= suffix.size()) return false;
    std::string_view tail = path.substr(path.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/' || c == ':';
#else
    return c == '/';
#endif
}

// The directory part of path as given, with its separator; empty for a bare name. A sheet's
// files lie beside the sheet as the user named it, not beside the target of a link.
std::string directory_of(const std::string& path) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    return path.substr(0, i);
}

// A file named by a sheet, as it exists beside it: the exact name, else one that differs in
// ASCII case. Nothing when neither exists; formed then receives the path as the sheet names it.
std::optional<std::string> file_beside(const std::string& sheet, const std::string& name,
                                       std::string& formed) {
    bool absolute = !name.empty() && is_separator(name.front());
    std::string base = absolute ? std::string() : directory_of(sheet);
    formed = base + name;
    std::string found = resolve_disc_path(base, name);
    if (!is_regular_file(found)) return std::nullopt;
    return found;
}

std::string stem_of(const std::string& path) {
    std::string name = path.substr(directory_of(path).size());
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void report_missing(std::string* missing_file, const std::string& path) {
    if (missing_file != nullptr) *missing_file = path;
}

// A sheet's data file is read as data only, never as another sheet.
std::unique_ptr<SectorReader> open_sheet_data(const std::string& data, std::optional<Hint> hint) {
    File file = ImageBytes::open(data, false);
    if (!file) return nullptr;
    return open_data_file(file, hint);
}

std::unique_ptr<SectorReader> open_sheet(const std::string& path, const File& file,
                                         std::string* missing_file) {
    if (file->size() == 0 || file->size() > kMaxSheetBytes) return nullptr;
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    if (file->read_at(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()) !=
            static_cast<std::int64_t>(text.size()) ||
        text.find('\0') != std::string::npos) {
        return nullptr;
    }
    std::string formed;
    if (sheets::is_clone_cd(text) || ends_with(path, ".ccd")) {
        std::optional<std::string> image = file_beside(path, stem_of(path) + ".img", formed);
        if (!image) {
            report_missing(missing_file, formed);
            return nullptr;
        }
        return open_sheet_data(*image, std::nullopt);
    }
    bool toc = sheets::is_toc(text) || ends_with(path, ".toc");
    std::optional<sheets::FirstTrack> track =
        toc ? sheets::parse_toc(text) : sheets::parse_cue(text);
    if (!track || track->file.empty()) return nullptr;
    Hint hint{track->frame_size, track->file_offset, track->start_frame};
    if (std::optional<std::string> data = file_beside(path, track->file, formed)) {
        return open_sheet_data(*data, hint);
    }
    // Sheet and image renamed together, the sheet still naming the old file.
    std::string unused;
    if (std::optional<std::string> data =
            toc ? std::nullopt : file_beside(path, stem_of(path) + ".bin", unused)) {
        if (auto reader = open_sheet_data(*data, hint)) return reader;
    }
    report_missing(missing_file, formed);
    return nullptr;
}

std::unique_ptr<SectorReader> open_reader(const std::string& path, std::string* missing_file) {
    File file = ImageBytes::open(path, true);
    if (!file) return nullptr;
    if (auto reader = open_data_file(file, std::nullopt)) return reader;
    if (std::optional<Hint> track = nrg_first_track(file)) return open_data_file(file, track);
    return open_sheet(path, file, missing_file);
}

class ImageFile final : public Source {
  public:
    ImageFile(std::unique_ptr<SectorReader> reader, iso9660::Extent extent)
        : reader_(std::move(reader)), extent_(extent) {}

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        if (offset >= extent_.size) return 0;
        std::uint64_t total = std::min<std::uint64_t>(n, extent_.size - offset);
        std::uint64_t done = 0;
        while (done < total) {
            std::uint64_t pos = offset + done;
            auto sector = static_cast<std::uint32_t>(pos / kSectorSize);
            auto skip = static_cast<std::uint32_t>(pos % kSectorSize);
            std::uint64_t piece = std::min<std::uint64_t>(
                total - done, std::uint64_t{kChunkSectors} * kSectorSize - skip);
            auto count = static_cast<std::uint32_t>((skip + piece + kSectorSize - 1) / kSectorSize);
            std::uint8_t* out = dst + done;
            if (skip == 0 && piece == std::uint64_t{count} * kSectorSize) {
                if (!reader_->read(extent_.lsn + sector, out, count)) return -1;
            } else {
                scratch_.resize(std::size_t{count} * kSectorSize);
                if (!reader_->read(extent_.lsn + sector, scratch_.data(), count)) return -1;
                std::memcpy(out, scratch_.data() + skip, piece);
            }
            done += piece;
        }
        return static_cast<std::int64_t>(total);
    }

  private:
    std::unique_ptr<SectorReader> reader_;
    iso9660::Extent extent_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<Source> open_in_image(const std::string& image_path, const std::string& rel,
                                      std::string* missing_file) {
    std::unique_ptr<SectorReader> reader = open_reader(image_path, missing_file);
    if (!reader) return nullptr;
    std::optional<iso9660::Extent> extent = iso9660::find_file(*reader, rel);
    if (!extent) return nullptr;
    return std::make_unique<ImageFile>(std::move(reader), *extent);
}

}  // namespace host
