#include "vmxart/run/output_files.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "convert/commands.hpp"
#include "digest/sha256.hpp"
#include "host/bytes.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/set/disc_set.hpp"

namespace vmx::art {

namespace {

std::string as_dir(const std::string& dir) {
    if (dir.empty() || host::ends_in_separator(dir)) return dir;
    return dir + host::kSeparator;
}

// The bytes of a picture file's head that say its size and form: PNG's signature and IHDR, or
// BMP's file and information headers.
constexpr std::size_t kHeadBytes = 32;

// Whether the file holds size bytes whose digest is sha256; read in blocks, so that a large
// file costs no memory. head, when given, gets the file's first bytes (fewer in a short file).
bool file_unchanged(const std::string& path, const FileRecord& record,
                    std::string* head = nullptr) {
    const std::unique_ptr<host::Source> source = host::open_file_source(path);
    if (source == nullptr) return false;
    digest::Sha256 hash;
    std::vector<std::uint8_t> block(1 << 16);
    std::uint64_t at = 0;
    for (;;) {
        const std::int64_t n = source->read_at(at, block.data(), block.size());
        if (n < 0) return false;
        if (n == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(n));
        if (head != nullptr && head->size() < kHeadBytes) {
            const std::size_t more =
                std::min(kHeadBytes - head->size(), static_cast<std::size_t>(n));
            head->append(reinterpret_cast<const char*>(block.data()), more);
        }
        at += static_cast<std::uint64_t>(n);
        if (at > record.size) return false;
    }
    return at == record.size && digest::to_hex(hash.finish()) == record.sha256;
}

// A file of ours in dir, without a name until committed, holding the pieces make gives; nullptr
// when it cannot be made (take_file_error() says why). Whether its writes went well, flush or
// commit says.
std::unique_ptr<host::PendingFile> file_made_by(const std::string& dir,
                                                const std::function<void(const TextSink&)>& make) {
    std::unique_ptr<host::PendingFile> file =
        host::PendingFile::create_unnamed(dir, ".vmxart-", ".part", 0666);
    if (file == nullptr) return nullptr;
    make([&](std::string_view piece) {
        file->write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    });
    return file;
}

// More than a CD's data track holds (99 minutes of 2048-byte sectors): no record starts there.
constexpr std::uint64_t kMaxRecordOffset = 99ull * 60 * 75 * 2048;

// The earlier picture as its file shows it: width, height and, where the file's form tells,
// its colour, read from its header; its family and archive from its letter, as this run names
// them. False when the file is no picture of the form its name gives, or a field the file cannot
// show is one no picture of ours has: such an entry is not kept. Damage leaves no mark in a
// file, so an entry that claims it is not kept either: the page and the manifest then say only
// what can be seen.
bool as_the_file_shows(EarlierPicture& e, const std::string& head) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(head.data());
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool indexed = false;
    const bool png = host::iends_with_ascii(e.picture.output, ".png");
    if (png) {
        static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR";
        if (head.size() < 26 || std::memcmp(head.data(), kSignature, 16) != 0) return false;
        width = host::read_be32(b + 16);
        height = host::read_be32(b + 20);
        const std::uint8_t colour_type = b[25];
        if (colour_type != 2 && colour_type != 3) return false;
        indexed = colour_type == 3;
    } else {
        if (head.size() < 30 || head[0] != 'B' || head[1] != 'M' || host::read_le32(b + 14) < 40)
            return false;
        width = host::read_le32(b + 18);
        const auto signed_height = static_cast<std::int32_t>(host::read_le32(b + 22));
        height = signed_height < 0 ? 0u - static_cast<std::uint32_t>(signed_height)
                                   : static_cast<std::uint32_t>(signed_height);
        const std::uint16_t bits = host::read_le16(b + 28);
        if (bits != 8 && bits != 24) return false;
        indexed = bits == 8;
    }
    if (width < 1 || width > 65535 || height < 1 || height > 65535) return false;
    if (e.picture.damaged || e.picture.offset >= kMaxRecordOffset) return false;
    const Command* command = find_command(e.letter);
    if (command == nullptr) return false;
    e.picture.width = static_cast<std::int32_t>(width);
    e.picture.height = static_cast<std::int32_t>(height);
    // An indexed file is a palette picture; one of three channels may be either (a palette
    // picture with its aspect corrected is written in full colour).
    if (indexed) e.picture.direct = false;
    e.family = command->english_name;
    e.archive = shown_archive_path(*command, e.disc_number);
    return true;
}

}  // namespace

bool write_complete_file(const std::string& dir, const std::string& name,
                         const std::function<void(const TextSink&)>& make) {
    const std::unique_ptr<host::PendingFile> file = file_made_by(dir, make);
    return file != nullptr && file->commit(dir + name);
}

bool write_complete_file(const std::string& dir, const std::string& name, std::string_view bytes) {
    return write_complete_file(dir, name, [&](const TextSink& sink) { sink(bytes); });
}

std::string path_below(const std::string& dir, const std::string& name) {
    std::string path = as_dir(dir) + name;
    for (std::size_t i = path.size() - name.size(); i < path.size(); ++i) {
        if (path[i] == '/') path[i] = host::kSeparator;
    }
    return path;
}

std::vector<EarlierPicture> kept_earlier_pictures(
    const std::string& output_dir, const std::function<bool(const std::string&)>& listed,
    std::string& note, std::vector<EarlierLoss>& lost) {
    const std::string manifest_path = path_below(output_dir, kManifestName);
    const std::unique_ptr<host::Source> source = host::open_file_source(manifest_path);
    if (source == nullptr) return {};
    std::string text;
    text.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(source->known_size(), kMaxManifestBytes + 1)));
    std::vector<std::uint8_t> block(1 << 16);
    // Past the limit the manifest is refused anyway: memory stays bounded whatever the file is.
    while (text.size() <= kMaxManifestBytes) {
        const std::int64_t n = source->read_at(text.size(), block.data(), block.size());
        if (n <= 0) break;
        text.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
    }
    ManifestRead earlier = parse_manifest(text);
    std::string().swap(text);
    if (!earlier.reason.empty()) {
        note = manifest_path + ": the earlier manifest is not read (" + earlier.reason +
               "); the new one holds this run's pictures only";
        return {};
    }
    // Only the size and digest of each file are taken from the manifest: the rest the file
    // itself says.
    std::vector<EarlierPicture> kept;
    for (EarlierPicture& e : earlier.pictures) {
        if (listed(e.picture.output)) continue;
        const std::string path = path_below(output_dir, e.files.picture->name);
        std::string head;
        if (!file_unchanged(path, *e.files.picture, &head)) {
            lost.push_back({path, !host::exists(path)});
            continue;
        }
        if (!as_the_file_shows(e, head)) continue;
        std::vector<FileRecord> palettes = std::move(e.files.palettes);
        e.files.palettes.clear();
        for (FileRecord& p : palettes) {
            if (file_unchanged(path_below(output_dir, p.name), p))
                e.files.palettes.push_back(std::move(p));
        }
        kept.push_back(std::move(e));
    }
    return kept;
}

bool write_gallery_files(const std::string& output_dir, const RunOutline& run,
                         std::string& failed_path) {
    const std::string dir = as_dir(output_dir);
    // Both are made at once, each in a file without a name, on a thread of its own: at the end
    // of a run nothing else is left to do. They are then named in turn, the page only once the
    // manifest is in place, as when one was made after the other.
    struct Document {
        const char* name;
        DocumentWriter write;
        std::unique_ptr<host::PendingFile> file;  // made whole, or none
        int error = 0;                            // why not, as the thread that made it saw it
    };
    std::array<Document, 2> documents{
        {{kManifestName, write_manifest, nullptr}, {kGalleryName, write_gallery_page, nullptr}}};
    each_at_once(2, documents.size(), [&](std::size_t i) {
        Document& document = documents[i];
        host::take_file_error();
        document.file = file_made_by(dir, [&](const TextSink& sink) { document.write(run, sink); });
        if (document.file != nullptr && document.file->flush()) return;
        document.error = host::take_file_error();
        document.file.reset();
    });
    for (Document& document : documents) {
        if (document.file == nullptr) host::put_back_file_error(document.error);
        if (document.file == nullptr || !document.file->commit(dir + document.name)) {
            failed_path = dir + document.name;
            return false;
        }
    }
    return true;
}

}  // namespace vmx::art
