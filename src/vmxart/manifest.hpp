// What an extraction leaves beside the disc folders for programs: manifest.json, the document of
// vmxart list --json with every file written (name, size, SHA-256), and the pictures of earlier
// runs into the same folder that are still there unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/listing.hpp"

namespace vmx::art {

inline constexpr char kManifestName[] = "manifest.json";

struct FileRecord {
    std::string name;  // below the output directory, such as "disc1/Vmxec01.png"
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool operator==(const FileRecord&) const = default;
};

// What one picture left in the output directory.
struct PictureFiles {
    std::optional<FileRecord> picture;  // none when it could not be written
    std::vector<FileRecord> palettes;   // the --palette files, in the order asked for
    bool earlier = false;               // kept from the manifest of an earlier run
};

// A written picture of an earlier run's manifest, and where it came from.
struct EarlierPicture {
    int disc_number = 0;
    std::string disc;  // as that run was given it
    char letter = '?';
    std::string family;
    std::string archive;
    ListedPicture picture;
    PictureFiles files;  // files.picture is set
};

// One extraction as the page and the manifest show it.
struct RunRecord {
    std::vector<DiscListing> discs;             // this run's, in the order given
    std::map<std::string, PictureFiles> files;  // by ListedPicture::output
    std::vector<EarlierPicture> earlier;        // kept from earlier runs
    std::vector<std::string> problems;          // this run's report, a line each
};

// This run's discs with the kept pictures of earlier runs put into their disc and family (a disc
// or family this run did not read is added after those it did, in number and table order); the
// pictures of each family by number. files holds both runs' files.
struct GalleryView {
    std::vector<DiscListing> discs;
    std::size_t discs_of_this_run = 0;  // the first ones; the rest hold earlier pictures only
    std::map<std::string, PictureFiles> files;
};
GalleryView gallery_view(const RunRecord& run);

std::string manifest_json(const RunRecord& run);

// Longer is no manifest of ours: a reader needs no more of a file than one byte past this.
inline constexpr std::size_t kMaxManifestBytes = 64 << 20;

// Reads an earlier manifest: every picture it records as written, or why the text is not a
// manifest vmxart wrote ("discs[0].archives[2].pictures[1].width: ..."). Names are checked to
// be files of the disc's folder, so that nothing outside the output directory is ever named.
struct ManifestRead {
    std::vector<EarlierPicture> pictures;
    std::string reason;  // empty when it was read
};
ManifestRead parse_manifest(std::string_view text);

}  // namespace vmx::art
