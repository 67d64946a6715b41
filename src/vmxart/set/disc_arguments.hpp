// What a disc argument may stand for besides one disc: a folder holding the set's images and
// disc folders, an .m3u playlist of images, or a file packed in a form vmxart does not read.
// These are the pure parts, over names and bytes; expand_discs.hpp does the looking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmx::art {

// ---- Packed files ----

enum class PackedForm { kGzip, kXz, kBzip2, kZstd, kZip, kSevenZip, kRar, kTar, kEcm };

// The bytes a file must begin with to be recognised: enough for the tar header's "ustar".
inline constexpr std::size_t kPackedProbeBytes = 512;

// The form of a file that begins with these bytes (its first kPackedProbeBytes, or all of a
// shorter file); nothing when they are no packed form this knows.
std::optional<PackedForm> packed_form_of_bytes(const std::uint8_t* head, std::size_t size);
// The form a file name's extension says (".zip", ".7z", ".gz", ...; any case).
std::optional<PackedForm> packed_form_of_name(std::string_view name);

// ---- .m3u playlists ----

struct PlaylistEntry {
    std::string path;  // as the line gives it, without surrounding blanks
    int line = 0;      // from 1
};

struct Playlist {
    std::vector<PlaylistEntry> entries;
    std::string error;  // why the bytes are no playlist; empty when they are one
};

// Larger playlists are not lists of a disc set.
inline constexpr std::size_t kMaxPlaylistBytes = 64 * 1024;

// One path a line (LF or CR LF), UTF-8 with or without a byte order mark; lines starting with
// '#' (#EXTM3U, #EXTINF) and blank lines are passed over. Rejects a text that is not UTF-8,
// holds a NUL byte, is over kMaxPlaylistBytes or names nothing.
Playlist parse_playlist(std::string_view bytes);

bool is_playlist_name(std::string_view name);

// ---- Set folders ----

struct FolderEntry {
    std::string name;
    bool directory = false;
    std::string sheet;  // the text of a file for which names_files holds, read by the caller
};

// Whether a file is a sheet that names its data files (.cue, .toc).
bool names_files(std::string_view name);

struct FolderMember {
    enum class Kind { kDisc, kPacked };
    Kind kind = Kind::kDisc;
    std::string name;
    PackedForm form = PackedForm::kZip;  // for kPacked
};

// Of a folder's entries, the discs (sub-folders and disc images, in name order) and the packed
// files. A data file that a sheet names, or that shares its stem with a .ccd, belongs to that
// sheet's disc; sheets that claim the same data file are one disc, shown by its .cue, else its
// .ccd; every other file is passed over.
std::vector<FolderMember> set_folder_members(const std::vector<FolderEntry>& entries);

// Whether a file name has one of the extensions of disc images (.iso, .cue, .bin, .img, .ccd,
// .toc, .nrg, .mdf, .chd; any case).
bool is_disc_image_name(std::string_view name);

// Names as people sort them: without regard to ASCII case, and runs of digits by their value
// ("disc2" before "disc10").
bool name_order_less(std::string_view a, std::string_view b);

}  // namespace vmx::art
