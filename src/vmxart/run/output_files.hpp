// The files of an extraction beside its pictures, on disc: palette files, index.html and
// manifest.json, each complete or not at all, and the earlier run's manifest read back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/report/manifest.hpp"

namespace vmx::art {

// dir + name with these bytes, in place only once complete; dir is empty or ends in a separator.
bool write_complete_file(const std::string& dir, const std::string& name, std::string_view bytes);
// The same with the bytes handed to the sink a piece at a time, as they are made.
bool write_complete_file(const std::string& dir, const std::string& name,
                         const std::function<void(const TextSink&)>& make);

// dir joined with a name below it whose folders are separated by "/", as the manifest has them.
std::string path_below(const std::string& dir, const std::string& name);

// The pictures of the manifest in output_dir that this run did not list (listed says which
// output names it did) and whose files (the picture's and its palettes') are still there with
// the size and SHA-256 recorded; a palette file that changed is left out of its picture. note
// says why an existing manifest was not read; lost gets the pictures left out because their file
// changed or is gone.
struct EarlierLoss {
    std::string path;  // the picture's file, output_dir joined with its name
    bool removed = false;
};
std::vector<EarlierPicture> kept_earlier_pictures(
    const std::string& output_dir, const std::function<bool(const std::string&)>& listed,
    std::string& note, std::vector<EarlierLoss>& lost);

// manifest.json and index.html into output_dir, made at once, each written out as it is made
// and named only once complete, the page after the manifest; false with the path that could not
// be written (take_file_error() says why), and then neither that file nor any after it is named.
bool write_gallery_files(const std::string& output_dir, const RunOutline& run,
                         std::string& failed_path);

}  // namespace vmx::art
