/*
 * Sorts out names and bytes already in memory: it recognises packed files, splits playlist text
 * into paths, and reduces a folder listing to its discs. The folder step leans on the others:
 * extensions select sheets, images and packed files, and the name order settles both ties between
 * sheets and the final sort. Nothing here opens a file, so the caller must supply the file heads,
 * the playlist bytes and the text of .cue and .toc sheets. Beyond constant tables no state is kept
 * between calls, so they may come in any order.
 */
#include "vmxart/set/disc_arguments.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "disc/sheets.hpp"
#include "host/names.hpp"
#include "vmxart/utf8.hpp"

namespace vmx::art {

namespace {

// ".iso" of "disc1.ISO".
std::string lowered_extension(std::string_view name) {
    return host::ascii_lowered(std::string(host::extension_of(name)));
}

bool begins_with(const std::uint8_t* head, std::size_t size, std::string_view magic,
                 std::size_t at = 0) {
    // The size test comes first so that memcmp stays inside head. The tar magic at offset 257, for
    // example, needs 262 bytes; a shorter file simply does not match.
    return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A carriage return is cut at the end only: splitting at '\n' leaves it there on CR LF lines.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Which sheet shows a disc that several sheets describe: the one the reader knows best.
int sheet_rank(const std::string& ext) {
    return ext == ".cue" ? 0 : ext == ".ccd" ? 1 : 2;
}

}  // namespace

std::optional<PackedForm> packed_form_of_bytes(const std::uint8_t* head, std::size_t size) {
    struct Magic {
        std::string_view bytes;
        std::size_t at;
        PackedForm form;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps NUL bytes in the length: "ECM\x00"sv is 4 bytes, where a plain C string
    // would end after 3. The xz magic is written as two literals because the '7' would otherwise
    // be read as a further digit of the \xFD escape.
    static constexpr Magic kMagic[] = {
        {"\x1F\x8B"sv, 0, PackedForm::kGzip},
        {"\xFD"
         "7zXZ\x00"sv,
         0, PackedForm::kXz},
        {"\x28\xB5\x2F\xFD"sv, 0, PackedForm::kZstd},
        {"PK\x03\x04"sv, 0, PackedForm::kZip},
        {"PK\x05\x06"sv, 0, PackedForm::kZip},  // an empty archive
        {"PK\x07\x08"sv, 0, PackedForm::kZip},  // the first part of a split one
        {"7z\xBC\xAF\x27\x1C"sv, 0, PackedForm::kSevenZip},
        {"Rar!\x1A\x07"sv, 0, PackedForm::kRar},
        {"ustar"sv, 257, PackedForm::kTar},
        {"ECM\x00"sv, 0, PackedForm::kEcm},
    };
    for (const Magic& m : kMagic) {
        if (begins_with(head, size, m.bytes, m.at)) return m.form;
    }
    // "BZh", the block size digit, then the magic of a block or of the end of the stream.
    if (size >= 10 && begins_with(head, size, "BZh") && head[3] >= '1' && head[3] <= '9' &&
        (begins_with(head, size, "\x31\x41\x59\x26\x53\x59", 4) ||
         begins_with(head, size, "\x17\x72\x45\x38\x50\x90", 4))) {
        return PackedForm::kBzip2;
    }
    return std::nullopt;
}

std::optional<PackedForm> packed_form_of_name(std::string_view name) {
    // Compressed tar names such as .tgz and .txz map to their outer compression, not to kTar,
    // which agrees with what the first bytes of such a file show.
    static const std::map<std::string, PackedForm> kExtensions = {
        {".gz", PackedForm::kGzip},  {".tgz", PackedForm::kGzip},  {".xz", PackedForm::kXz},
        {".txz", PackedForm::kXz},   {".bz2", PackedForm::kBzip2}, {".tbz2", PackedForm::kBzip2},
        {".zst", PackedForm::kZstd}, {".zip", PackedForm::kZip},   {".7z", PackedForm::kSevenZip},
        {".rar", PackedForm::kRar},  {".tar", PackedForm::kTar},   {".ecm", PackedForm::kEcm},
    };
    const auto found = kExtensions.find(lowered_extension(name));
    if (found == kExtensions.end()) return std::nullopt;
    return found->second;
}

// Eats the text from the front, line by line. On return exactly one of entries and error is
// filled, so an empty error means at least one path.
Playlist parse_playlist(std::string_view bytes) {
    Playlist playlist;
    if (bytes.size() > kMaxPlaylistBytes) {
        playlist.error = "larger than " + std::to_string(kMaxPlaylistBytes / 1024) + " KiB";
        return playlist;
    }
    // Left in place, the mark would stick to the first line: a leading #EXTM3U would no longer
    // start with '#' and would be taken for a path.
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    int line_number = 0;
    while (!bytes.empty()) {
        ++line_number;
        // find gives npos on a last line without '\n'; the min turns that into the rest of the
        // text. For "a.cue", end is 5, and the min below removes 5 bytes rather than 6.
        const std::size_t end = std::min(bytes.find('\n'), bytes.size());
        const std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
        // The whole line is checked before it is trimmed or passed over, so a bad byte in a
        // comment line rejects the playlist too. NUL needs its own test because it is valid UTF-8.
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t n = line[i] == '\0' ? 0 : utf8_length(line, i);
            if (n == 0) {
                playlist.entries.clear();
                playlist.error = "line " + std::to_string(line_number) +
                                 (line[i] == '\0' ? " holds a NUL byte" : " is not UTF-8");
                return playlist;
            }
            i += n;
        }
        const std::string_view path = trimmed(line);
        if (path.empty() || path.front() == '#') continue;
        playlist.entries.push_back({std::string(path), line_number});
    }
    if (playlist.entries.empty()) playlist.error = "it names no disc";
    return playlist;
}

bool is_playlist_name(std::string_view name) {
    const std::string ext = lowered_extension(name);
    return ext == ".m3u" || ext == ".m3u8";
}

bool names_files(std::string_view name) {
    // A .ccd is left out because set_folder_members matches it to its data files by stem and does
    // not use its text.
    const std::string ext = lowered_extension(name);
    return ext == ".cue" || ext == ".toc";
}

bool is_disc_image_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kExtensions = {
        ".iso", ".cue", ".bin", ".img", ".ccd", ".toc", ".nrg", ".mdf", ".chd"};
    const std::string ext = lowered_extension(name);
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// The two indices advance separately, since equal numbers may differ in length. "disc2" against
// "disc10" compares runs of 1 and 2 digits, so disc2 comes first; "disc02" and "disc2" tie until
// the last line, which puts disc02 first. Only identical names compare equal, as std::sort and the
// choice between sheets rely on for a fixed result.
bool name_order_less(std::string_view a, std::string_view b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compared by value: leading zeros dropped, then the longer run is the larger number.
            std::size_t ai = i;
            std::size_t bj = j;
            while (ai < a.size() && a[ai] == '0') ++ai;
            while (bj < b.size() && b[bj] == '0') ++bj;
            std::size_t ae = ai;
            std::size_t be = bj;
            while (ae < a.size() && digit(a[ae])) ++ae;
            while (be < b.size() && digit(b[be])) ++be;
            // Comparing lengths and then digits avoids converting to an integer, so a run too long
            // for any integer type cannot overflow. A run of zeros only is empty here and sorts
            // below every other number.
            if (ae - ai != be - bj) return ae - ai < be - bj;
            const int order = a.substr(ai, ae - ai).compare(b.substr(bj, be - bj));
            if (order != 0) return order < 0;
            i = ae;
            j = be;
            continue;
        }
        const char x = host::ascii_lower(a[i]);
        const char y = host::ascii_lower(b[j]);
        // The casts make bytes from 0x80 up, as in UTF-8 names, sort after ASCII whether or not
        // char is signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one that is a prefix of the other comes first:
    // "disc" before "disc2".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Equal but for case or leading zeros: a fixed order all the same.
    return a < b;
}

// Works in passes over indices into entries: mark the sheets, collect the files they claim, settle
// one owner per file, then list what belongs to no other disc.
std::vector<FolderMember> set_folder_members(const std::vector<FolderEntry>& entries) {
    const std::size_t n = entries.size();
    std::vector<std::string> ext(n);
    std::vector<bool> sheet(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A directory gets no extension and is no sheet, so a folder named "disc1.cue" stays a
        // disc of its own.
        ext[i] = entries[i].directory ? "" : lowered_extension(entries[i].name);
        sheet[i] = !entries[i].directory && disc::sheets::is_sheet_name(entries[i].name);
    }

    // The data files each sheet claims, by index.
    std::map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < n; ++i) {
        // Names differing only in case share a key, hence a list of indices. Sheets are kept out
        // so that no sheet can be claimed as a data file.
        if (!entries[i].directory && !sheet[i])
            by_name[host::ascii_lowered(entries[i].name)].push_back(i);
    }
    std::vector<std::vector<std::size_t>> claims(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!sheet[i]) continue;
        if (ext[i] == ".ccd") {
            const std::string_view stem = host::stem_of(entries[i].name);
            for (std::size_t k = 0; k < n; ++k) {
                if (!entries[k].directory && !sheet[k] &&
                    host::iequal_ascii(host::stem_of(entries[k].name), stem))
                    claims[i].push_back(k);
            }
        } else {
            const std::string& text = entries[i].sheet;
            for (const std::string& named :
                 disc::sheets::file_names(text, disc::sheets::kind_of(entries[i].name, text))) {
                // A name with a directory is matched by its last component.
                const std::size_t cut = named.find_last_of("/\\");
                const auto found = by_name.find(
                    host::ascii_lowered(cut == std::string::npos ? named : named.substr(cut + 1)));
                // A name not found in the folder is passed over; a sheet left without claims still
                // counts as a disc.
                if (found != by_name.end())
                    claims[i].insert(claims[i].end(), found->second.begin(), found->second.end());
            }
        }
    }

    // Sheets that share a data file are one disc: each data file points at the best sheet that
    // claims it, and a sheet beaten on any of its files is no disc of its own.
    std::vector<bool> belongs(n, false);
    // n is no valid index and marks a file without an owner.
    std::vector<std::size_t> owner(n, n);
    const auto better = [&](std::size_t x, std::size_t y) {
        const int rx = sheet_rank(ext[x]);
        const int ry = sheet_rank(ext[y]);
        if (rx != ry) return rx < ry;
        return name_order_less(entries[x].name, entries[y].name);
    };
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t f : claims[s]) {
            belongs[f] = true;
            if (owner[f] == n || better(s, owner[f])) owner[f] = s;
        }
    }
    // Needs the final owners, since a later sheet may take a file over. Say game.cue names
    // game.bin, and game.ccd claims game.bin and game.img by stem: the .cue wins game.bin, the
    // .ccd keeps game.img but is beaten once, so only game.cue is listed.
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t f : claims[s]) {
            if (owner[f] != s) belongs[s] = true;
        }
    }

    std::vector<FolderMember> members;
    for (std::size_t i = 0; i < n; ++i) {
        if (belongs[i]) continue;
        // Claimed files are gone by now, so a .bin or .img that reaches this test has no sheet and
        // counts as a disc itself.
        if (entries[i].directory || is_disc_image_name(entries[i].name)) {
            members.push_back({FolderMember::Kind::kDisc, entries[i].name});
        } else if (const auto form = packed_form_of_name(entries[i].name)) {
            members.push_back({FolderMember::Kind::kPacked, entries[i].name, *form});
        }
    }
    std::sort(members.begin(), members.end(), [](const FolderMember& x, const FolderMember& y) {
        return name_order_less(x.name, y.name);
    });
    return members;
}

}  // namespace vmx::art
