#include "host/disc_image.hpp"

#include <cdio/cdio.h>
#include <cdio/iso9660.h>
#include <cdio/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.hpp"

namespace host {
namespace {

constexpr std::uint32_t kSectorSize = ISO_BLOCKSIZE;
constexpr std::uint32_t kRawFrameSize = CDIO_CD_FRAMESIZE_RAW;
constexpr std::uint32_t kPvdSector = ISO_PVD_SECTOR;
// Upper bound of one library read, so a huge unaligned request needs no huge scratch buffer.
constexpr std::uint32_t kChunkSectors = 256;

// libcdio's default handler prints, and ends the process on error-level messages.
void discard_log(cdio_log_level_t, const char*) {}

struct ListFree {
    void operator()(CdioList_t* list) const { iso9660_filelist_free(list); }
};
using DirList = std::unique_ptr<CdioList_t, ListFree>;

// An ISO 9660 file system and the sectors under it, through one of the two libcdio readers.
class Image {
  public:
    virtual ~Image() = default;
    // The entries of the directory at path, a chain of names exactly as the image spells them.
    virtual DirList list(const std::string& path) = 0;
    // True only when all count sectors starting at lsn landed in dst.
    virtual bool read_sectors(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) = 0;
};

// An image of 2048-byte sectors, or an unrecognised layout that libiso9660 located by itself.
class IsoImage final : public Image {
  public:
    explicit IsoImage(iso9660_t* iso) : iso_(iso) {
        // On raw frames libiso9660 reads a multi-sector request as one contiguous run of bytes,
        // which mixes frame headers into the data; batch only where that cannot happen.
        std::vector<std::uint8_t> pair(2 * kSectorSize);
        std::vector<std::uint8_t> second(kSectorSize);
        batched_ = fetch(kPvdSector, pair.data(), 2) && fetch(kPvdSector + 1, second.data(), 1) &&
                   std::equal(second.begin(), second.end(), pair.begin() + kSectorSize);
    }
    IsoImage(const IsoImage&) = delete;
    IsoImage& operator=(const IsoImage&) = delete;
    ~IsoImage() override { iso9660_close(iso_); }

    DirList list(const std::string& path) override {
        return DirList(iso9660_ifs_readdir(iso_, path.c_str()));
    }

    bool read_sectors(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) override {
        if (batched_) return fetch(lsn, dst, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!fetch(lsn + i, dst + std::size_t{i} * kSectorSize, 1)) return false;
        }
        return true;
    }

  private:
    bool fetch(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) {
        const long want = static_cast<long>(count * kSectorSize);
        return iso9660_iso_seek_read(iso_, dst, static_cast<lsn_t>(lsn),
                                     static_cast<long>(count)) == want;
    }

    iso9660_t* iso_;
    bool batched_ = false;
};

// Raw 2352-byte frames through the BIN/CUE driver, which strips each frame by its track mode.
class CdImage final : public Image {
  public:
    CdImage(CdIo_t* cd, std::uint32_t end) : cd_(cd), end_(end) {}
    CdImage(const CdImage&) = delete;
    CdImage& operator=(const CdImage&) = delete;
    ~CdImage() override { cdio_destroy(cd_); }

    DirList list(const std::string& path) override {
        return DirList(iso9660_fs_readdir(cd_, path.c_str()));
    }

    bool read_sectors(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) override {
        // The driver reports success for sectors past the end of the .bin and leaves them unset.
        if (lsn >= end_ || count > end_ - lsn) return false;
        return cdio_read_data_sectors(cd_, dst, static_cast<lsn_t>(lsn), kSectorSize, count) ==
               DRIVER_OP_SUCCESS;
    }

  private:
    CdIo_t* cd_;
    std::uint32_t end_;  // first sector past the image
};

class ImageFile final : public Source {
  public:
    ImageFile(std::unique_ptr<Image> image, std::uint32_t lsn, std::uint64_t size)
        : image_(std::move(image)), lsn_(lsn), size_(size) {}

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        if (offset >= size_) return 0;
        std::uint64_t total = std::min<std::uint64_t>(n, size_ - offset);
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
                if (!image_->read_sectors(lsn_ + sector, out, count)) return -1;
            } else {
                scratch_.resize(std::size_t{count} * kSectorSize);
                if (!image_->read_sectors(lsn_ + sector, scratch_.data(), count)) return -1;
                std::memcpy(out, scratch_.data() + skip, piece);
            }
            done += piece;
        }
        return static_cast<std::int64_t>(total);
    }

  private:
    std::unique_ptr<Image> image_;
    std::uint32_t lsn_;
    std::uint64_t size_;
    std::vector<std::uint8_t> scratch_;
};

bool iequal(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// A name without its ";N" version, and without the dot that plain ISO names keep when they have
// no extension ("README.;1").
std::string_view bare_name(std::string_view name) {
    std::size_t semi = name.rfind(';');
    if (semi != std::string_view::npos &&
        name.find_first_not_of("0123456789", semi + 1) == std::string_view::npos) {
        name = name.substr(0, semi);
    }
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

struct Entry {
    std::string name;
    std::uint32_t lsn = 0;
    std::uint64_t size = 0;
};

// The entry of list that want names, of the wanted kind: the exact spelling first, otherwise the
// first that matches without regard to case and version.
std::optional<Entry> find_entry(CdioList_t* list, std::string_view want, bool want_dir) {
    const iso9660_stat_t* loose = nullptr;
    for (CdioListNode_t* node = _cdio_list_begin(list); node != nullptr;
         node = _cdio_list_node_next(node)) {
        auto* stat = static_cast<const iso9660_stat_t*>(_cdio_list_node_data(node));
        std::string_view name = stat->filename;
        if (name == "." || name == ".." || (stat->type == iso9660_stat_t::_STAT_DIR) != want_dir) {
            continue;
        }
        if (name == want) {
            loose = stat;
            break;
        }
        if (loose == nullptr && (iequal(name, want) || iequal(bare_name(name), bare_name(want)))) {
            loose = stat;
        }
    }
    if (loose == nullptr) return std::nullopt;
    return Entry{loose->filename, static_cast<std::uint32_t>(loose->lsn), loose->size};
}

std::optional<Entry> find_file(Image& image, const std::string& rel) {
    std::vector<std::string_view> components;
    std::string_view rest = rel;
    while (!rest.empty()) {
        std::size_t cut = rest.find(kSeparator);
        std::string_view component = rest.substr(0, cut);
        if (!component.empty()) components.push_back(component);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    if (components.empty()) return std::nullopt;
    std::string dir = "/";
    for (std::size_t i = 0; i < components.size(); ++i) {
        DirList list = image.list(dir);
        if (!list) return std::nullopt;
        bool last = i + 1 == components.size();
        std::optional<Entry> entry = find_entry(list.get(), components[i], !last);
        if (!entry || last) return entry;
        if (dir.back() != '/') dir += '/';
        dir += entry->name;
    }
    return std::nullopt;
}

enum class Layout { kCooked, kRawMode1, kRawMode2, kOther };

Layout sniff(const std::string& path) {
    static constexpr std::uint8_t kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::vector<std::uint8_t> head(kPvdSector * kRawFrameSize + 32, 0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Layout::kOther;
    std::size_t got = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
    auto has_id = [&](std::size_t at) {
        return got >= at + 5 && std::memcmp(head.data() + at, ISO_STANDARD_ID, 5) == 0;
    };
    if (has_id(kPvdSector * kSectorSize + 1)) return Layout::kCooked;
    const std::uint8_t* frame = head.data() + kPvdSector * kRawFrameSize;
    if (got < head.size() || std::memcmp(frame, kSync, sizeof kSync) != 0) return Layout::kOther;
    std::size_t base = kPvdSector * kRawFrameSize;
    if (frame[15] == 1 && has_id(base + 17)) return Layout::kRawMode1;
    if (frame[15] == 2 && has_id(base + 25)) return Layout::kRawMode2;
    return Layout::kOther;
}

bool ends_with_cue(const std::string& path) {
    return path.size() > 4 && iequal(std::string_view(path).substr(path.size() - 4), ".cue");
}

std::string read_head(const std::string& path, std::size_t limit) {
    std::string text(limit, '\0');
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    text.resize(std::fread(text.data(), 1, limit, f));
    std::fclose(f);
    return text;
}

// The data file of the first FILE line of a cue sheet, relative to the sheet's directory; empty
// when the text is not a cue sheet.
std::string cue_data_file(const std::string& cue_path) {
    std::string text = read_head(cue_path, 64 * 1024);
    if (text.find('\0') != std::string::npos) return {};
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        if (line.size() < 5 || !iequal(line.substr(0, 4), "FILE") ||
            (line[4] != ' ' && line[4] != '\t')) {
            continue;
        }
        line.remove_prefix(line.find_first_not_of(" \t", 4));
        std::string_view name;
        if (line.front() == '"') {
            std::size_t close = line.find('"', 1);
            if (close == std::string_view::npos) return {};
            name = line.substr(1, close - 1);
        } else {
            name = line.substr(0, line.find_first_of(" \t"));
        }
        if (name.empty()) return {};
        std::filesystem::path file{std::string(name)};
        if (file.is_absolute()) return file.string();
        return (std::filesystem::path(cue_path).parent_path() / file).string();
    }
    return {};
}

std::unique_ptr<Image> open_iso(const std::string& path, bool fuzzy) {
    // The fuzz is how many sectors around the usual place libiso9660 searches for the PVD.
    iso9660_t* iso = fuzzy ? iso9660_open_fuzzy_ext(path.c_str(), ISO_EXTENSION_ALL, 32)
                           : iso9660_open_ext(path.c_str(), ISO_EXTENSION_ALL);
    if (iso == nullptr) return nullptr;
    return std::make_unique<IsoImage>(iso);
}

// The driver opens the .bin named like the sheet, whatever its FILE line says.
std::unique_ptr<Image> open_cue_sheet(const std::string& cue_path) {
    CdIo_t* cd = cdio_open(cue_path.c_str(), DRIVER_BINCUE);
    if (cd == nullptr) return nullptr;
    lsn_t end = cdio_get_track_lsn(cd, CDIO_CDROM_LEADOUT_TRACK);
    // Reading the superblock also turns on Joliet names for the directory walks.
    if (end == CDIO_INVALID_LSN || end <= 0 || !iso9660_fs_read_superblock(cd, ISO_EXTENSION_ALL)) {
        cdio_destroy(cd);
        return nullptr;
    }
    return std::make_unique<CdImage>(cd, static_cast<std::uint32_t>(end));
}

// A raw .bin without its cue sheet. libiso9660 reads the directories of raw frames wrongly once
// they span more than one sector, so the image goes through the BIN/CUE driver with a cue sheet
// of our own: a one-track sheet in a private directory, beside a link to the image named as the
// driver expects. Both go away as soon as the driver holds the image open.
std::unique_ptr<Image> open_raw_with_cue(const std::string& path, bool mode2) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    if (ec) return nullptr;
    // Nothing registers these files for removal: an interrupt must wait until they are gone.
    InterruptGuard guard;
    std::string dir = make_private_dir("vmxbmp-cue-");
    if (dir.empty()) return nullptr;
    std::string cue = dir + kSeparator + "disc.cue";
    std::string bin = dir + kSeparator + "disc.bin";
    std::unique_ptr<Image> image;
    std::string sheet = std::string("FILE \"disc.bin\" BINARY\n  TRACK 01 ") +
                        (mode2 ? "MODE2/2352" : "MODE1/2352") + "\n    INDEX 01 00:00:00\n";
    if (write_new_file(cue, sheet)) {
        const std::u8string target_text = target.u8string();
        if (link_file(std::string(target_text.begin(), target_text.end()), bin)) {
            image = open_cue_sheet(cue);
            remove_file(bin);
        }
        remove_file(cue);
    }
    remove_dir(dir);
    return image;
}

std::unique_ptr<Image> open_image(const std::string& path, bool allow_cue) {
    Layout layout = sniff(path);
    if (layout == Layout::kCooked) return open_iso(path, false);
    if (layout == Layout::kRawMode1 || layout == Layout::kRawMode2) {
        std::unique_ptr<Image> image = open_raw_with_cue(path, layout == Layout::kRawMode2);
        // Without a place for the sheet, libiso9660 still reads files in small directories.
        return image ? std::move(image) : open_iso(path, true);
    }
    if (allow_cue) {
        std::unique_ptr<Image> image;
        if (ends_with_cue(path)) image = open_cue_sheet(path);
        if (image) return image;
        // A sheet whose .bin is named otherwise ("Disc (Track 1).bin"), or that is not named .cue.
        std::string data = cue_data_file(path);
        if (!data.empty() && is_regular_file(data)) return open_image(data, false);
        if (ends_with_cue(path)) return nullptr;
    }
    return open_iso(path, true);
}

}  // namespace

std::unique_ptr<Source> open_in_image(const std::string& image_path, const std::string& rel) {
    cdio_log_set_handler(discard_log);
    std::unique_ptr<Image> image = open_image(image_path, true);
    if (!image) return nullptr;
    std::optional<Entry> entry = find_file(*image, rel);
    if (!entry) return nullptr;
    return std::make_unique<ImageFile>(std::move(image), entry->lsn, entry->size);
}

}  // namespace host
