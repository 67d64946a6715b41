#include "vmxart/set/expand_discs.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "disc/disc.hpp"
#include "disc/sheets.hpp"
#include "host/files.hpp"
#include "host/names.hpp"
#include "host/stream.hpp"
#include "host/terminal.hpp"
#include "messages/messages.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart/set/disc_arguments.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {

// Up to limit bytes of a regular file; false when it cannot be opened or read.
bool read_head(const std::string& path, std::size_t limit, std::string& bytes) {
    std::unique_ptr<host::Source> source = host::open_file_source(path);
    if (source == nullptr) return false;
    // Sized by what the file holds, where that is known: a folder of many small sheets keeps
    // no buffer of the limit for each.
    const std::uint64_t known = source->known_size();
    const std::size_t room =
        known > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(known, limit)) : limit;
    bytes.assign(room, '\0');
    const std::int64_t n =
        source->read_at(0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (n < 0) return false;
    bytes.resize(static_cast<std::size_t>(n));
    if (bytes.capacity() > bytes.size()) std::string(bytes).swap(bytes);
    return true;
}

std::optional<PackedForm> packed_form_of_file(const std::string& path) {
    std::string head;
    if (!read_head(path, kPackedProbeBytes, head)) return std::nullopt;
    return packed_form_of_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
}

bool holds_disc_info(const std::string& dir) {
    return disc::open_on_disc(dir, host::host_path("\\velmor5.inf")).ok();
}

// The files vmxart leaves in the folders it writes into.
bool holds_file(const std::vector<host::DirectoryEntry>& listed, std::string_view name) {
    return std::any_of(listed.begin(), listed.end(), [&](const host::DirectoryEntry& e) {
        return !e.directory && host::iequal_ascii(e.name, name);
    });
}

// "disc1" to "disc9": the folders extract makes for the discs.
bool is_disc_folder_name(std::string_view name) {
    return name.size() == 5 && host::iequal_ascii(name.substr(0, 4), "disc") && name[4] >= '1' &&
           name[4] <= '9';
}

// Whether two paths name the same place, by their text: the same components, "." aside.
bool same_place(const std::string& a, const std::string& b) {
    if (host::is_absolute_path(a) != host::is_absolute_path(b)) return false;
    const auto parts = [](const std::string& path) {
        std::vector<std::string_view> kept;
        for (std::string_view c : host::path_components(path)) {
            if (c != ".") kept.push_back(c);
        }
        return kept;
    };
    return parts(a) == parts(b);
}

// A name that no disc has: no image, playlist or packed file by its extension.
bool names_no_disc(const std::string& path) {
    return !is_disc_image_name(path) && !is_playlist_name(path) && !packed_form_of_name(path);
}

class Expander {
  public:
    explicit Expander(const ExpandSettings& settings) : settings_(settings) {}

    ExpandedDiscs result;
    // Folders given that hold vmxart's output and nothing else.
    std::vector<std::string> passed_over;

    void argument(const std::string& given) {
        if (full()) return;
        if (host::is_directory(given)) {
            folder(given);
        } else if (is_playlist_name(given) && host::is_regular_file(given)) {
            playlist(given);
        } else {
            disc(given);
        }
    }

    // Each file or folder given more than once, taken once: said once, in the order first met.
    void tell_repeats() {
        for (const Met& m : met_) {
            if (m.times > 1 && !m.refused) {
                result.notes.push_back(format(text::kGivenTimes, m.path.c_str(),
                                              static_cast<unsigned long long>(m.times)));
            }
        }
    }

  private:
    const ExpandSettings& settings_;
    struct Met {
        std::string path;  // as first met
        std::size_t times = 1;
        bool refused = false;  // a packed file, said as such
    };
    std::vector<Met> met_;
    std::map<host::FileIdentity, std::size_t> met_at_;

    bool full() const { return !result.too_many.empty(); }

    // Whether the file or folder at path was met already, by any path to it: then it is counted
    // and not looked at again. Otherwise, past the last disc a run takes, the run is over.
    bool met_before(const std::string& path) {
        if (full()) return true;
        const std::optional<host::FileIdentity> id = host::file_identity(path);
        if (id) {
            const auto [at, fresh] = met_at_.try_emplace(*id, met_.size());
            if (!fresh) {
                ++met_[at->second].times;
                return true;
            }
            met_.push_back({path});
        }
        if (result.discs.size() >= kMaxDiscs) {
            const auto cap = static_cast<unsigned long long>(kMaxDiscs);
            result.too_many = format(text::kTooManyDiscs, cap, cap);
            return true;
        }
        return false;
    }

    // A disc image, a device, or whatever the disc reader will report on.
    void disc(const std::string& path) {
        if (met_before(path)) return;
        if (host::is_regular_file(path)) {
            if (const auto form = packed_form_of_file(path)) {
                result.problems.push_back(text::packed_file(path, *form));
                if (!met_.empty() && met_.back().path == path) met_.back().refused = true;
                return;
            }
        }
        result.discs.push_back(path);
    }

    bool is_output_dir(const std::string& dir) const {
        return !settings_.output_dir.empty() && same_place(dir, settings_.output_dir);
    }

    // The entries of a folder; nothing when it cannot be listed (said).
    std::optional<std::vector<host::DirectoryEntry>> listing(const std::string& dir) {
        std::vector<host::DirectoryEntry> listed;
        std::string reason;
        if (!host::list_directory(dir, listed, reason)) {
            result.problems.push_back(text::cannot_read(dir, reason));
            return std::nullopt;
        }
        return listed;
    }

    // The discs among a folder's entries (its directories only where keep says so), each
    // expanded by into; false when there is none, nor a packed file.
    bool members_of(
        const std::string& dir, const std::vector<host::DirectoryEntry>& listed,
        const std::function<bool(const std::string& name, const std::string& path)>& keep,
        const std::function<void(const std::string& path)>& into) {
        std::vector<FolderEntry> entries;
        for (const host::DirectoryEntry& e : listed) {
            const std::string path = host::join_path(dir, e.name);
            if (e.directory && !keep(e.name, path)) continue;
            FolderEntry entry{e.name, e.directory, ""};
            // A larger sheet is refused when its disc is read; the names at its head still keep
            // its data files with it.
            if (!e.directory && names_files(e.name))
                read_head(path, disc::sheets::kMaxSheetBytes, entry.sheet);
            entries.push_back(std::move(entry));
        }
        const std::vector<FolderMember> members = set_folder_members(entries);
        for (const FolderMember& m : members) {
            const std::string path = host::join_path(dir, m.name);
            if (m.kind == FolderMember::Kind::kPacked) {
                result.problems.push_back(text::packed_file(path, m.form));
            } else {
                into(path);
            }
        }
        return !members.empty();
    }

    // A folder given: a disc, or the set's discs and disc folders.
    void folder(const std::string& dir) {
        if (met_before(dir)) return;
        if (holds_disc_info(dir)) {
            result.discs.push_back(dir);
            return;
        }
        const auto listed = listing(dir);
        if (!listed) return;
        const bool output = is_output_dir(dir) || holds_file(*listed, kManifestName) ||
                            holds_file(*listed, kInsertMarkerName);
        const auto keep = [&](const std::string& name, const std::string& path) {
            if (is_output_dir(path)) return false;
            // The disc folders of vmxart's pictures written here, where they hold no disc.
            return !(output && is_disc_folder_name(name) && !holds_disc_info(path));
        };
        const auto into = [&](const std::string& path) {
            if (host::is_directory(path)) {
                sub_folder(path);
            } else {
                disc(path);
            }
        };
        if (members_of(dir, *listed, keep, into)) return;
        // Nothing of a set in it: the disc reader says what is wrong with it as a disc.
        if (output) {
            passed_over.push_back(dir);
        } else {
            result.discs.push_back(dir);
        }
    }

    // A sub-folder of a set folder: a disc folder, or one disc's images (what unpacking a
    // download of each disc leaves), or vmxart's output, passed over.
    void sub_folder(const std::string& dir) {
        if (met_before(dir)) return;
        if (holds_disc_info(dir)) {
            result.discs.push_back(dir);
            return;
        }
        const auto listed = listing(dir);
        if (!listed || holds_file(*listed, kInsertMarkerName)) return;
        // One level only: below it, a folder is a disc folder or nothing.
        const bool any = members_of(
            dir, *listed,
            [](const std::string&, const std::string& path) { return holds_disc_info(path); },
            [&](const std::string& path) { disc(path); });
        // Nothing of a set in it: a disc folder without its velmor5.inf, said as such.
        if (!any && !holds_file(*listed, kManifestName)) result.discs.push_back(dir);
    }

    void playlist(const std::string& path) {
        std::string bytes;
        host::take_file_error();
        if (!read_head(path, kMaxPlaylistBytes + 1, bytes)) {
            const int code = host::take_file_error();
            result.problems.push_back(text::cannot_read(
                path, host::out_of_descriptors(code) ? host::error_text(code)
                                                     : std::string("it cannot be opened")));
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

ExpandedDiscs expand_disc_arguments(const std::vector<std::string>& given,
                                    const ExpandSettings& settings) {
    // "vmxart extract art disc1.iso": art is where the pictures were meant to go.
    if (settings.output_left_out && given.size() >= 2 && !host::exists(given[0]) &&
        names_no_disc(given[0]) &&
        std::any_of(given.begin() + 1, given.end(),
                    [](const std::string& g) { return host::exists(g); })) {
        const char* meant = given[0].c_str();
        return {{}, {format(text::kForgotOutput, meant, meant, meant)}, {{given[0], 0}}, {}, {}};
    }
    Expander expander(settings);
    ExpandedDiscs& result = expander.result;
    for (const std::string& g : given) {
        expander.argument(g);
        while (result.origins.size() < result.problems.size())
            result.origins.push_back({g, result.discs.size()});
    }
    if (!result.too_many.empty()) return {{}, {}, {}, {}, result.too_many};
    expander.tell_repeats();
    // Output passed over is said only when it is all there was.
    if (result.discs.empty() && result.problems.empty()) {
        for (const std::string& dir : expander.passed_over) {
            result.problems.push_back(format(text::kOutputFolder, dir.c_str()));
            result.origins.push_back({dir, 0});
        }
    }
    return std::move(expander.result);
}

}  // namespace vmx::art
