// What an extraction leaves beside the disc folders for programs: manifest.json, the document of
// vmxart list --json with every file written (name, size, SHA-256), and the pictures of earlier
// runs into the same folder that are still there unchanged. The next run reads it back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/report/run_view.hpp"

namespace vmx::art {

inline constexpr char kManifestName[] = "manifest.json";
// What vmxart insert leaves in its output folder: like the manifest, it marks a folder of
// vmxart's own output, which no disc argument stands for.
inline constexpr char kInsertMarkerName[] = "vmxart-insert.json";

// The manifest of the run's view, a piece at a time (manifest_writer.cpp).
void write_manifest(const RunOutline& run, const TextSink& sink);

// Longer is no manifest of ours (a whole set's is about 1.5 MB): a reader needs no more of a file
// than one byte past this.
inline constexpr std::size_t kMaxManifestBytes = 16 << 20;

// Reads an earlier manifest (manifest_reader.cpp): every picture it records as written, or why
// the text is not a manifest vmxart wrote ("discs[0].archives[2].pictures[1].width: ..."). Names
// are checked to be files of the disc's folder, so that nothing outside the output directory is
// ever named. The text is never held as a tree of values: what a read costs beyond the text is
// what it keeps.
struct ManifestRead {
    int schema = 0;  // 0 when the document names none
    std::optional<RunSettings> settings;
    std::vector<EarlierPicture> pictures;
    std::string reason;  // empty when it was read
};
ManifestRead parse_manifest(std::string_view text);

}  // namespace vmx::art
