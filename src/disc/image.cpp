#include "disc/image.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disc/chd_image.hpp"
#include "disc/nero.hpp"
#include "disc/sheets.hpp"
#include "host/files.hpp"
#include "host/image_file.hpp"
#include "host/names.hpp"

namespace disc {
namespace {

// Upper bound of one read, so a huge unaligned request needs no huge scratch buffer.
constexpr std::uint32_t kChunkSectors = 256;

// Declared ahead because HostData::reopen calls it and it creates HostData in turn.
DataFile open_data(const std::string& path, bool allow_device);

class HostData final : public ImageData {
  public:
    HostData(std::shared_ptr<host::ImageBytes> bytes, std::string path, bool allow_device)
        : bytes_(std::move(bytes)), path_(std::move(path)), allow_device_(allow_device) {}
    std::uint64_t size() const override { return bytes_->size(); }
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const override {
        return bytes_->read_at(offset, dst, n);
    }
    DataFile reopen() const override { return open_data(path_, allow_device_); }
    std::string path() const override { return path_; }

  private:
    std::shared_ptr<host::ImageBytes> bytes_;
    std::string path_;
    bool allow_device_;
};

DataFile open_data(const std::string& path, bool allow_device) {
    std::shared_ptr<host::ImageBytes> bytes = host::ImageBytes::open(path, allow_device);
    if (!bytes) return nullptr;
    return std::make_shared<HostData>(std::move(bytes), path, allow_device);
}

// Sectors of 2048 bytes or raw frames, found without a hint.
std::optional<Opening> open_frames(const ImageFile& file, Problem& reason) {
    // A failure is handed back as nothing plus a reason, not as a failed Opening, which would end
    // the search in open_image.
    Opening reader = open_data_file(file.data, std::nullopt);
    if (reader) return reader;
    reason = reader.problem();
    return std::nullopt;
}

std::optional<Opening> open_nero(const ImageFile& file, Problem& reason) {
    const std::uint64_t size = file.data->size();
    std::uint8_t tail[nero::kFooterBytes] = {};
    // The size test comes first because size - sizeof tail would wrap around for a shorter file.
    if (size < sizeof tail ||
        file.data->read_at(size - sizeof tail, tail, sizeof tail) != sizeof tail) {
        return std::nullopt;
    }
    // Two layers: an empty optional means there is no Nero footer, a problem inside it means a
    // footer whose chunk list cannot be used.
    std::optional<Result<nero::ChunkList>> list = nero::footer(tail, size);
    if (!list) return std::nullopt;
    // A table that cannot be used leaves the file to the kinds after this one.
    if (!*list) {
        reason = list->problem();
        return std::nullopt;
    }
    std::vector<std::uint8_t> chunks(static_cast<std::size_t>((*list)->size));
    if (file.data->read_at((*list)->offset, chunks.data(), chunks.size()) !=
        static_cast<std::int64_t>(chunks.size())) {
        reason = Problem{Fault::kFooterDoesNotFit, 0, ""};
        return std::nullopt;
    }
    Result<Hint> track = nero::first_track(chunks.data(), chunks.size(), (*list)->offset);
    if (!track) {
        reason = track.problem();
        return std::nullopt;
    }
    // From here on the file counts as Nero: even a failure of open_data_file is returned as the
    // answer, and no sheet is tried.
    return open_data_file(file.data, *track);
}

// The sheet's own name without its extension, for the data file that shares it.
std::string sheet_stem(const std::string& path) {
    return std::string(
        host::stem_of(std::string_view(path).substr(host::directory_of(path).size())));
}

// A file named by a sheet, as it exists beside it: the exact name, else one that differs in
// ASCII case. An absolute path that does not exist (the machine the sheet was made on: a drive
// letter counts on every host) is looked for by its file name beside the sheet. Nothing when
// neither exists; formed then receives the path as the sheet names it.
std::optional<std::string> file_beside(const std::string& sheet, const std::string& name,
                                       std::string& formed) {
    // '\' and '/' both separate in a sheet, whichever host wrote it.
    const std::string rel = host::native_path(name);
    if (sheets::is_absolute_name(name)) {
        const bool here = host::is_absolute_path(rel);
        formed = here ? rel : name;
        if (here) {
            std::string found = host::resolve_disc_path(std::string(), rel);
            if (host::is_regular_file(found)) return found;
        }
        std::string found = host::resolve_disc_path(host::directory_of(sheet),
                                                    std::string(sheets::file_name_of(name)));
        if (!host::is_regular_file(found)) return std::nullopt;
        return found;
    }
    const std::string base = host::directory_of(sheet);
    formed = base + rel;
    std::string found = host::resolve_disc_path(base, rel);
    if (!host::is_regular_file(found)) return std::nullopt;
    return found;
}

// A sheet's data file is read as data only, never as another sheet.
Opening open_sheet_data(const std::string& data, std::optional<Hint> hint) {
    // Only the path given to open_image may be a device; a file that a sheet names may not.
    DataFile file = open_data(data, false);
    if (!file) return Problem{Fault::kCannotOpen, 0, data};
    return open_data_file(file, hint);
}

Opening missing(std::uint32_t line, const std::string& formed) {
    return Problem{Fault::kSheetMissingFile, line, formed};
}

Opening unusable(std::uint32_t line, const std::string& path) {
    return Problem{Fault::kSheetUnusableFile, line, path};
}

std::optional<Opening> open_sheet(const ImageFile& file, Problem&) {
    const bool sheet_name = sheets::is_sheet_name(file.path);
    // One byte more than a sheet may have is enough to tell that it is none.
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(file.data->size(), sheets::kMaxSheetBytes + 1));
    std::string bytes(size, '\0');
    Result<std::string> text = Problem{Fault::kCannotOpen, 0, ""};
    if (file.data->read_at(0, reinterpret_cast<std::uint8_t*>(bytes.data()), size) ==
        static_cast<std::int64_t>(size)) {
        text = sheets::sheet_text(bytes);
    }
    if (!text) {
        if (!sheet_name) return std::nullopt;
        return Opening(text.problem());
    }
    std::string formed;
    if (sheets::is_clone_cd(*text) || host::iends_with_ascii(file.path, ".ccd")) {
        std::optional<std::string> image =
            file_beside(file.path, sheet_stem(file.path) + ".img", formed);
        if (!image) return missing(0, formed);
        Opening reader = open_sheet_data(*image, std::nullopt);
        if (!reader) return unusable(0, *image);
        return reader;
    }
    const bool toc = sheets::kind_of(file.path, *text) == sheets::Kind::kToc;
    std::optional<sheets::FirstTrack> track =
        toc ? sheets::parse_toc(*text) : sheets::parse_cue(*text);
    if (!track || track->file.empty()) {
        if (!sheet_name) return std::nullopt;
        return Opening(Problem{Fault::kSheetNamesNoFile, 0, ""});
    }
    Hint hint{track->frame_size, track->file_offset, track->start_frame};
    if (std::optional<std::string> data = file_beside(file.path, track->file, formed)) {
        Opening reader = open_sheet_data(*data, hint);
        if (!reader) return unusable(track->file_line, *data);
        return reader;
    }
    // Sheet and image renamed together, the sheet still naming the old file.
    std::string unused;
    if (std::optional<std::string> data =
            toc ? std::nullopt : file_beside(file.path, sheet_stem(file.path) + ".bin", unused)) {
        if (Opening reader = open_sheet_data(*data, hint)) return reader;
    }
    return missing(track->file_line, formed);
}

// The kinds after the plain and raw frames (which are always tried first, and whose reason
// stands when no kind claims the file), in order. A sheet is last: it is text, which no other
// kind is.
constexpr ImageKind kImageKinds[] = {open_chd, open_nero, open_sheet};

// Presents the extents of one file as a continuous run of bytes. read_at uses the reader and
// scratch_ without a lock, so one object serves one thread at a time.
class FileInImage final : public host::Source {
  public:
    // size_ is computed from the member file_, since the parameter has been moved from by then;
    // file_ must therefore stay declared before size_.
    FileInImage(std::unique_ptr<SectorReader> reader, iso9660::FileExtents file)
        : reader_(std::move(reader)), file_(std::move(file)), size_(file_.size()) {
        // The end is one past the last sector that a part touches: a part of kSectorSize + 1 bytes
        // at sector 100 takes two sectors and ends at 102. It is capped to 32 bits before the
        // reader gets it.
        std::uint64_t end = 0;
        for (const iso9660::Extent& part : file_.parts)
            end = std::max(end, part.lsn + (part.size + kSectorSize - 1) / kSectorSize);
        reader_->reads_end_at(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max())));
    }

    std::uint64_t known_size() const override { return size_; }

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        // Reading at or past the end gives 0, and a request that crosses the end is shortened. Any
        // failure gives -1, even when earlier pieces have already been copied to dst.
        if (offset >= size_) return 0;
        const std::uint64_t total = std::min<std::uint64_t>(n, size_ - offset);
        std::uint64_t done = 0;
        std::size_t part = 0;
        std::uint64_t part_start = 0;  // of file_.parts[part] in the file
        while (done < total) {
            const std::uint64_t pos = offset + done;
            // Finds the part that holds pos, passing over empty parts too. There is no bounds
            // check: the walk relies on size_ being the sum of the part sizes. part and part_start
            // keep their values between pieces, as pos only grows.
            while (pos - part_start >= file_.parts[part].size) {
                part_start += file_.parts[part].size;
                ++part;
            }
            const iso9660::Extent& extent = file_.parts[part];
            const std::uint64_t in_part = pos - part_start;
            const std::uint64_t sector = extent.lsn + in_part / kSectorSize;
            const auto skip = static_cast<std::uint32_t>(in_part % kSectorSize);
            // A piece ends at the request, the chunk limit or the extent, whichever comes first.
            // Taking skip off the chunk limit makes a full chunk end on a sector boundary, so the
            // next piece starts aligned.
            const std::uint64_t piece =
                std::min({total - done, std::uint64_t{kChunkSectors} * kSectorSize - skip,
                          extent.size - in_part});
            // With sectors of 2048 bytes, 5000 bytes from offset 100 of a part give skip 100 and
            // (100 + 5000 + 2047) / 2048 = 3 sectors.
            const auto count =
                static_cast<std::uint32_t>((skip + piece + kSectorSize - 1) / kSectorSize);
            // A file that claims sectors past the last number a disc can have reads none there.
            if (sector + count > std::numeric_limits<std::uint32_t>::max()) return -1;
            const auto lba = static_cast<std::uint32_t>(sector);
            std::uint8_t* out = dst + done;
            // Whole sectors go straight into dst. Where the piece starts or ends inside a sector,
            // the full sectors go to scratch_ first, because reading them into dst would write
            // outside the bytes asked for.
            if (skip == 0 && piece == std::uint64_t{count} * kSectorSize) {
                if (!reader_->read_all(lba, out, count)) return -1;
            } else {
                scratch_.resize(std::size_t{count} * kSectorSize);
                if (!reader_->read_all(lba, scratch_.data(), count)) return -1;
                std::memcpy(out, scratch_.data() + skip, static_cast<std::size_t>(piece));
            }
            done += piece;
        }
        return static_cast<std::int64_t>(total);
    }

  private:
    std::unique_ptr<SectorReader> reader_;
    iso9660::FileExtents file_;
    std::uint64_t size_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

Opening open_image(const std::string& path) {
    ImageFile file{path, open_data(path, true)};
    if (!file.data) return Problem{Fault::kCannotOpen, 0, ""};
    // open_frames replaces this reason when it fails, and a Nero chunk list that cannot be used
    // replaces it again; the last one written is returned.
    Problem reason{Fault::kNotAnImage, 0, ""};
    if (std::optional<Opening> frames = open_frames(file, reason)) return std::move(*frames);
    for (ImageKind kind : kImageKinds) {
        // The first kind to claim the file ends the search, also when its Opening holds a problem,
        // such as a CHD that needs its parent.
        if (std::optional<Opening> opened = kind(file, reason)) return std::move(*opened);
    }
    return reason;
}

std::unique_ptr<host::Source> file_in_image(std::unique_ptr<SectorReader> reader,
                                            iso9660::FileExtents file) {
    return std::make_unique<FileInImage>(std::move(reader), std::move(file));
}

Result<std::unique_ptr<host::Source>> open_in_image(
    const std::string& image_path, const std::vector<std::string_view>& components) {
    // The image serves a single file here, so the reader that found the file moves into its
    // Source, where DiscFiles has to ask for another one.
    Opening reader = open_image(image_path);
    if (!reader) return reader.problem();
    Result<iso9660::FileExtents> file = iso9660::find_file(**reader, components);
    if (!file) return file.problem();
    return file_in_image(std::move(*reader), std::move(*file));
}

}  // namespace disc
