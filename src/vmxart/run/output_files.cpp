#include "vmxart/run/output_files.hpp"

#include <array>

#include "digest/sha256.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"
#include "vmxart/report/gallery.hpp"
#include "vmxart/run/scheduler.hpp"

namespace vmx::art {

namespace {

std::string as_dir(const std::string& dir) {
    if (dir.empty() || host::ends_in_separator(dir)) return dir;
    return dir + host::kSeparator;
}

// Whether the file holds size bytes whose digest is sha256; read in blocks, so that a large
// file costs no memory.
bool file_unchanged(const std::string& path, const FileRecord& record) {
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
    std::vector<std::uint8_t> block(1 << 16);
    // Past the limit the manifest is refused anyway: memory stays bounded whatever the file is.
    while (text.size() <= kMaxManifestBytes) {
        const std::int64_t n = source->read_at(text.size(), block.data(), block.size());
        if (n <= 0) break;
        text.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
    }
    const ManifestRead earlier = parse_manifest(text);
    if (!earlier.reason.empty()) {
        note = manifest_path + ": the earlier manifest is not read (" + earlier.reason +
               "); the new one holds this run's pictures only";
        return {};
    }
    std::vector<EarlierPicture> kept;
    for (const EarlierPicture& e : earlier.pictures) {
        if (listed(e.picture.output)) continue;
        const std::string path = path_below(output_dir, e.files.picture->name);
        if (!file_unchanged(path, *e.files.picture)) {
            lost.push_back({path, !host::exists(path)});
            continue;
        }
        EarlierPicture k = e;
        k.files.palettes.clear();
        for (const FileRecord& p : e.files.palettes) {
            if (file_unchanged(path_below(output_dir, p.name), p)) k.files.palettes.push_back(p);
        }
        kept.push_back(std::move(k));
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
