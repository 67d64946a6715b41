#include "vmxart/set/expand_discs.hpp"

#include <cstdint>
#include <memory>

#include "disc/disc.hpp"
#include "disc/sheets.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"
#include "host/terminal.hpp"
#include "vmxart/set/disc_arguments.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {

// Up to limit bytes of a regular file; false when it cannot be opened or read.
bool read_head(const std::string& path, std::size_t limit, std::string& bytes) {
    std::unique_ptr<host::Source> source = host::open_file_source(path);
    if (source == nullptr) return false;
    bytes.assign(limit, '\0');
    const std::int64_t n =
        source->read_at(0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (n < 0) return false;
    bytes.resize(static_cast<std::size_t>(n));
    return true;
}

std::optional<PackedForm> packed_form_of_file(const std::string& path) {
    std::string head;
    if (!read_head(path, kPackedProbeBytes, head)) return std::nullopt;
    return packed_form_of_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
}

class Expander {
  public:
    ExpandedDiscs result;

    void argument(const std::string& given) {
        if (host::is_directory(given)) {
            folder(given);
        } else if (is_playlist_name(given) && host::is_regular_file(given)) {
            playlist(given);
        } else {
            disc(given);
        }
    }

  private:
    // A disc image, a device, or whatever the disc reader will report on.
    void disc(const std::string& path) {
        if (host::is_regular_file(path)) {
            if (const auto form = packed_form_of_file(path)) {
                result.problems.push_back(text::packed_file(path, *form));
                return;
            }
        }
        result.discs.push_back(path);
    }

    void folder(const std::string& dir) {
        if (disc::open_on_disc(dir, host::host_path("\\velmor5.inf")).ok()) {
            result.discs.push_back(dir);
            return;
        }
        std::vector<host::DirectoryEntry> listed;
        std::string reason;
        if (!host::list_directory(dir, listed, reason)) {
            result.problems.push_back(text::cannot_read(dir, reason));
            return;
        }
        std::vector<FolderEntry> entries;
        for (const host::DirectoryEntry& e : listed) {
            FolderEntry entry{e.name, e.directory, ""};
            const std::string path = host::join_path(dir, e.name);
            // A larger sheet is refused when its disc is read; the names at its head still keep
            // its data files with it.
            if (!e.directory && names_files(e.name))
                read_head(path, disc::sheets::kMaxSheetBytes, entry.sheet);
            entries.push_back(std::move(entry));
        }
        const std::vector<FolderMember> members = set_folder_members(entries);
        // Nothing of a set in it: the disc reader says what is wrong with it as a disc.
        if (members.empty()) {
            result.discs.push_back(dir);
            return;
        }
        for (const FolderMember& m : members) {
            const std::string path = host::join_path(dir, m.name);
            if (m.kind == FolderMember::Kind::kPacked) {
                result.problems.push_back(text::packed_file(path, m.form));
            } else {
                disc(path);
            }
        }
    }

    void playlist(const std::string& path) {
        std::string bytes;
        if (!read_head(path, kMaxPlaylistBytes + 1, bytes)) {
            result.problems.push_back(text::cannot_read(path, "it cannot be opened"));
            return;
        }
        const Playlist list = parse_playlist(bytes);
        if (!list.error.empty()) {
            result.problems.push_back(text::not_a_playlist(path, list.error));
            return;
        }
        const std::string base = host::directory_of(path);
        for (const PlaylistEntry& entry : list.entries) {
            std::string disc_path =
                host::is_absolute_path(entry.path) ? entry.path : base + entry.path;
            // A playlist made on Windows separates with '\\', a character of names elsewhere.
            if (!host::exists(disc_path) && host::exists(host::host_path(disc_path)))
                disc_path = host::host_path(disc_path);
            if (!host::exists(disc_path)) {
                result.problems.push_back(
                    text::playlist_entry_missing(path, entry.line, disc_path));
                continue;
            }
            disc(disc_path);
        }
    }
};

}  // namespace

ExpandedDiscs expand_disc_arguments(const std::vector<std::string>& given) {
    Expander expander;
    for (const std::string& g : given) expander.argument(g);
    return std::move(expander.result);
}

}  // namespace vmx::art
