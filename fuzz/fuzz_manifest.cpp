// The manifest an earlier run left: read by vmxart before it writes the next one. Whatever it
// reads must name files of the disc folders only, and the page and the manifest written from it
// must read back with every picture. The manifest's writer is held to the JSON library's print:
// the manifest it writes, and the input itself as a string, come out as the library has them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sanitizer/common_interface_defs.h>
#include <nlohmann/json.hpp>

#include "run_record.hpp"
#include "vmxart/report/json_writer.hpp"
#include "vmxart/report/manifest.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

bool in_disc_folder(const std::string& name, int disc_number) {
    const std::string folder = "disc" + std::to_string(disc_number) + "/";
    return name.rfind(folder, 0) == 0 && name.find('/', folder.size()) == std::string::npos &&
           name.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size <= 4096) {
        std::string quoted;
        vmx::art::append_json_string(quoted, text);
        if (quoted != nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            finding("a string quoted unlike the JSON library");
    }
    const vmx::art::ManifestRead read = vmx::art::parse_manifest(text);
    if (!read.reason.empty()) {
        if (!read.pictures.empty()) finding("pictures kept from a manifest given up");
        return 0;
    }
    for (const vmx::art::EarlierPicture& p : read.pictures) {
        if (!p.files.picture || !in_disc_folder(p.files.picture->name, p.disc_number))
            finding("a picture outside its disc folder: " + p.picture.output);
        for (const vmx::art::FileRecord& f : p.files.palettes) {
            if (!in_disc_folder(f.name, p.disc_number))
                finding("a palette file outside its disc folder: " + f.name);
        }
    }
    vmx::art::RunRecord run;
    run.earlier = read.pictures;
    const std::string page = vmx::art::gallery_html(run);
    if (page.find("<script") != std::string::npos) finding("a script on the page");
    const std::string manifest = vmx::art::manifest_json(run);
    if (manifest != nlohmann::json::parse(manifest).dump(2) + "\n")
        finding("the manifest is laid out unlike the JSON library's print");
    const vmx::art::ManifestRead again = vmx::art::parse_manifest(manifest);
    if (!again.reason.empty()) finding("the written manifest does not read back: " + again.reason);
    if (again.pictures.size() != read.pictures.size())
        finding("the written manifest lost pictures");
    return 0;
}
