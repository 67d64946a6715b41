// The files of an extraction beside its pictures, on disc: palette files, index.html and
// manifest.json, each complete or not at all, and the earlier run's manifest read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vmxart/manifest.hpp"

namespace vmx::art {

// dir + name with these bytes, in place only once complete; dir is empty or ends in a separator.
bool write_complete_file(const std::string& dir, const std::string& name, std::string_view bytes);

// dir joined with a name below it whose folders are separated by "/", as the manifest has them.
std::string path_below(const std::string& dir, const std::string& name);

// The pictures of the manifest in output_dir that this run did not list and whose files (the
// picture's and its palettes') are still there with the size and SHA-256 recorded; a palette
// file that changed is left out of its picture. note says why an existing manifest was not read.
std::vector<EarlierPicture> kept_earlier_pictures(const std::string& output_dir,
                                                  const RunRecord& run, std::string& note);

// index.html and manifest.json into output_dir; false with the path that could not be written.
bool write_gallery_files(const std::string& output_dir, const RunRecord& run,
                         std::string& failed_path);

}  // namespace vmx::art
