// What a disc argument of vmxart stands for, in process: input byte 0 chooses the parser of the
// rest (0 an .m3u playlist, 1 the leading bytes of a packed file, 2 a sheet's file names, 3 a set
// folder whose entries are the lines of the rest: "d name" a folder, "f name" a file, a tab and
// the file's sheet text after it with "\\n" for its line ends). Each result is checked against
// what the parser promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "disc/sheets.hpp"
#include "vmxart/set/disc_arguments.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

void check_playlist(std::string_view text) {
    const vmx::art::Playlist p = vmx::art::parse_playlist(text);
    if (p.error.empty() == p.entries.empty()) finding("playlist: entries and error disagree");
    int line = 0;
    for (const vmx::art::PlaylistEntry& e : p.entries) {
        if (e.line <= line) finding("playlist: lines out of order");
        line = e.line;
        if (e.path.empty() || e.path.front() == '#' || e.path.find('\n') != std::string::npos ||
            e.path.find('\0') != std::string::npos)
            finding("playlist: an entry that is no path: " + e.path);
        if (e.path.back() == ' ' || e.path.back() == '\r' || e.path.front() == ' ')
            finding("playlist: blanks kept around " + e.path);
        if (text.find(e.path) == std::string_view::npos)
            finding("playlist: a path not in the text");
    }
}

// The names by which a set folder groups a sheet with its data files.
void check_sheet(std::string_view text) {
    for (const auto kind : {disc::sheets::Kind::kCue, disc::sheets::Kind::kToc}) {
        for (const std::string& name : disc::sheets::file_names(text, kind)) {
            if (name.empty() || name.find_first_of("\r\n") != std::string::npos)
                finding("sheet: an empty name or one across lines: " + name);
            if (text.find(name) == std::string_view::npos) finding("sheet: a name not in the text");
        }
    }
}

void check_folder(std::string_view text) {
    std::vector<vmx::art::FolderEntry> entries;
    while (!text.empty() && entries.size() < 64) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.size() < 3) continue;
        vmx::art::FolderEntry entry;
        entry.directory = line[0] == 'd';
        line.remove_prefix(2);
        const std::size_t tab = line.find('\t');
        entry.name = std::string(line.substr(0, tab));
        if (tab != std::string_view::npos) {
            for (std::size_t i = tab + 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                    entry.sheet += '\n';
                    ++i;
                } else {
                    entry.sheet += line[i];
                }
            }
        }
        // Names in a folder are unique.
        const bool taken = std::any_of(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.name == entry.name; });
        if (!taken) entries.push_back(std::move(entry));
    }
    const std::vector<vmx::art::FolderMember> members = vmx::art::set_folder_members(entries);
    if (members.size() > entries.size()) finding("folder: more members than entries");
    for (std::size_t i = 0; i < members.size(); ++i) {
        const vmx::art::FolderMember& m = members[i];
        bool found = false;
        for (const vmx::art::FolderEntry& e : entries) {
            if (e.name != m.name) continue;
            found = true;
            const bool disc = e.directory || vmx::art::is_disc_image_name(e.name);
            if (m.kind == vmx::art::FolderMember::Kind::kDisc && !disc)
                finding("folder: a disc that is neither image nor folder: " + m.name);
            if (m.kind == vmx::art::FolderMember::Kind::kPacked &&
                vmx::art::packed_form_of_name(e.name) != m.form)
                finding("folder: a packed file of another form: " + m.name);
        }
        if (!found) finding("folder: a member that is no entry: " + m.name);
        if (i > 0 && vmx::art::name_order_less(m.name, members[i - 1].name))
            finding("folder: members out of name order");
        if (vmx::art::name_order_less(m.name, m.name)) finding("folder: a name before itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            check_playlist(rest);
            break;
        case 1: {
            const auto form = vmx::art::packed_form_of_bytes(data + 1, size - 1);
            // A form needs its magic, and none of them is shorter than two bytes.
            if (form && size - 1 < 2) finding("packed: a form from under two bytes");
            break;
        }
        case 2:
            check_sheet(rest);
            break;
        default:
            check_folder(rest);
            break;
    }
    return 0;
}
